// Both directions are single passes with no allocation: the decoder runs for
// every IR send command and the encoder may run on a small host.
#include "vexo_ir_codec.h"

#include <string.h>

#include "uni_base.h"
#include "uni_log.h"

namespace
{

constexpr char kSymbols[] = "@#$%^&*()QWRLTXKVNM{}[]JUP<>|=HS~";
static_assert(sizeof(kSymbols) - 1 == VEXO_IR_TIMECODE_MAX, "one symbol per time code");

constexpr u16 kNoPair = 0xFFFF;
constexpr size_t kModePos = 0;
constexpr size_t kFreqPos = 2;
constexpr size_t kCountPos = 16;
constexpr size_t kCodesPos = 18;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Inside a key only these start a number; everything else is a time symbol.
constexpr bool is_key_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Reads width digits at text[pos] (a non-digit counts as 0); a text that ends early reads its missing
// digits as 0 and *complete (when given) turns false. Never reads past the NUL.
u32 read_hex(const char *text, size_t pos, size_t width, bool *complete = nullptr)
{
    // Walk from the start so a short text is never read beyond its NUL.
    size_t len = 0;
    while (len < pos + width && text[len] != '\0') {
        ++len;
    }
    u32 v = 0;
    for (size_t k = 0; k < width; ++k) {
        const size_t at = pos + k;
        v = (v << 4) | (at < len ? asc2hex(text[at]) : 0);
    }
    if (complete != nullptr) {
        *complete = len >= pos + width;
    }
    return v;
}

// What the codec takes from a head.
struct Head {
    u8 mode = 0;
    u16 freq = 0;
    u8 codes_n = 0;  // usable time codes, at most 33
    u16 codes[VEXO_IR_TIMECODE_MAX] = {};
    u16 mark = kNoPair;
    u16 low = kNoPair;
    u16 high = kNoPair;
};

void read_head(const char *head, Head &h)
{
    h.mode = static_cast<u8>(read_hex(head, kModePos, 2));
    h.freq = static_cast<u16>(read_hex(head, kFreqPos, 4));
    const u32 n = read_hex(head, kCountPos, 2);
    h.codes_n = static_cast<u8>(n < VEXO_IR_TIMECODE_MAX ? n : VEXO_IR_TIMECODE_MAX);
    for (u8 i = 0; i < h.codes_n; ++i) {
        h.codes[i] = static_cast<u16>(read_hex(head, kCodesPos + 4u * i, 4));
    }
    // The bit durations come from the first three code slots, read by
    // position whatever N says.
    const u16 t0 = static_cast<u16>(read_hex(head, kCodesPos, 4));
    const u16 t1 = static_cast<u16>(read_hex(head, kCodesPos + 4, 4));
    const u16 t2 = static_cast<u16>(read_hex(head, kCodesPos + 8, 4));
    if (h.mode == 1) {
        h.mark = t0;
        h.low = t0 < t1 ? t0 : t1;
        h.high = t0 < t1 ? t1 : t0;
    } else if (h.mode == 2) {
        h.mark = t0;
        h.low = t1 < t2 ? t1 : t2;
        h.high = t1 < t2 ? t2 : t1;
    }
}

// Key text being built in a caller's buffer of fixed size; every write is
// measured, so a key that does not fit fails without touching past the end.
class KeyWriter
{
public:
    KeyWriter(char *out, u16 size) : out_(out), size_(size) {}

    bool put(char c)
    {
        // One byte always stays free for the NUL.
        if (static_cast<size_t>(pos_) + 1 >= size_) {
            ok_ = false;
            return false;
        }
        out_[pos_++] = c;
        return true;
    }
    bool put_hex(u32 v, int digits)
    {
        for (int k = digits - 1; k >= 0; --k) {
            if (!put(kHexDigits[(v >> (4 * k)) & 0xF])) {
                return false;
            }
        }
        return true;
    }
    void set_hex_at(u16 at, u32 v, int digits)
    {
        for (int k = 0; k < digits; ++k) {
            out_[at + k] = kHexDigits[(v >> (4 * (digits - 1 - k))) & 0xF];
        }
    }
    u16 pos() const { return pos_; }
    bool ok() const { return ok_; }
    void finish() { out_[ok_ ? pos_ : 0] = '\0'; }

private:
    char *out_;
    u16 size_;
    u16 pos_ = 0;
    bool ok_ = true;
};

// A bit run in progress: its count is written in front of its bytes once
// the run closes, into four places reserved when it opened.
struct Run {
    bool open = false;
    u16 count_at = 0;
    u16 bits = 0;
    u8 pending = 0;
};

bool add_bit(KeyWriter &w, Run &run, u8 bit)
{
    if (!run.open) {
        run = Run{};
        run.open = true;
        run.count_at = w.pos();
        if (!w.put_hex(0, 4)) {
            return false;
        }
    }
    run.pending = static_cast<u8>((run.pending << 1) | bit);
    ++run.bits;
    if (run.bits % 8 == 0) {
        const u8 byte = run.pending;
        run.pending = 0;
        return w.put_hex(byte, 2);
    }
    return true;
}

bool close_run(KeyWriter &w, Run &run)
{
    if (!run.open) {
        return true;
    }
    run.open = false;
    w.set_hex_at(run.count_at, run.bits, 4);
    const u16 rest = run.bits % 8;
    if (rest != 0) {
        return w.put_hex(static_cast<u8>(run.pending << (8 - rest)), 2);
    }
    return true;
}

void store_be(u8 *dst, u32 v, int bytes)
{
    for (int k = 0; k < bytes; ++k) {
        dst[k] = static_cast<u8>(v >> (8 * (bytes - 1 - k)));
    }
}

u32 load_be(const u8 *src, int bytes)
{
    u32 v = 0;
    for (int k = 0; k < bytes; ++k) {
        v = (v << 8) | src[k];
    }
    return v;
}

void clear_table()
{
    memset(ir_timecode, 0xFF, sizeof(ir_timecode));
    ir_time_count = 0;
}

// A table that nobody collected into reads as all free.
struct TableInit {
    TableInit() { clear_table(); }
} g_table_init;

bool ranks_before(const ir_timecode_s &a, const ir_timecode_s &b)
{
    const u32 ca = load_be(a.count, 4);
    const u32 cb = load_be(b.count, 4);
    if (ca != cb) {
        return ca > cb;
    }
    return load_be(a.time, 2) < load_be(b.time, 2);
}

}  // namespace

VEXO_API ir_timecode_s ir_timecode[VEXO_IR_TIMECODE_MAX];
VEXO_API u8 ir_time_count = 0;

VEXO_API u16 vexo_ir_decode(const char *head, const char *key, u16 *out, u16 n, u8 *send_count,
                            u16 *freq_div10)
{
    if (head == nullptr || key == nullptr) {
        PR_ERR("decode data is null");
        return 0;
    }
    if (out == nullptr || send_count == nullptr || freq_div10 == nullptr) {
        PR_ERR("invalid param");
        return 0;
    }
    Head h;
    read_head(head, h);
    *freq_div10 = h.freq;
    bool complete = true;
    *send_count = static_cast<u8>(read_hex(key, 0, 2, &complete));
    if (!complete) {
        return 0;
    }
    // Without a pair the decoder writes 0 for mark and spaces.
    const u16 mark = h.mode == 1 || h.mode == 2 ? h.mark : 0;
    const u16 low = h.mode == 1 || h.mode == 2 ? h.low : 0;
    const u16 high = h.mode == 1 || h.mode == 2 ? h.high : 0;

    u32 i = 0;
    bool run_open = false;
    u32 bits = 0;
    u32 done = 0;
    size_t p = 2;
    while (key[p] != '\0') {
        const char c = key[p];
        if (is_key_digit(c)) {
            if (!run_open) {
                bits = read_hex(key + p, 0, 4, &complete);
                if (!complete) {
                    return 0;
                }
                run_open = true;
                done = 0;
                p += 4;
            }
            const u8 byte = static_cast<u8>(read_hex(key + p, 0, 2, &complete));
            if (!complete) {
                return 0;
            }
            p += 2;
            for (int b = 7; b >= 0; --b) {
                if (i + 2 >= n) {
                    return 0;
                }
                out[i] = mark;
                out[i + 1] = ((byte >> b) & 1) != 0 ? high : low;
                i += 2;
                // Bit counts are u16 on the wire, so a run of 0 never ends
                // inside a byte.
                done = (done + 1) & 0xFFFF;
                if (done == bits) {
                    break;
                }
            }
            continue;
        }
        // Checked before writing, so out never takes its n-th duration.
        if (i + 1 >= n) {
            return 0;
        }
        u16 v = 0;
        for (u8 s = 0; s < h.codes_n; ++s) {
            if (kSymbols[s] == c) {
                v = h.codes[s];
                break;
            }
        }
        out[i++] = v;
        run_open = false;
        ++p;
    }
    return static_cast<u16>(i);
}

VEXO_API u8 vexo_ir_encode(u8 send_count, const u16 *durations, u16 count, const char *head,
                           u16 head_len, char *out, u16 out_size)
{
    if (send_count == 0 || durations == nullptr || count == 0 || head == nullptr || head_len == 0 ||
        out == nullptr || out_size == 0) {
        PR_ERR("invalid param");
        return 0;
    }
    Head h;
    read_head(head, h);
    PR_DEBUG("ir_head:%s", head);
    PR_DEBUG("encode_mode:%d", h.mode);
    PR_DEBUG("basic:%04d low:%04d high:%04d", h.mark, h.low, h.high);

    memset(out, 0, out_size);
    KeyWriter w(out, out_size);
    Run run;
    bool ok = w.put_hex(send_count, 2);
    for (u32 j = 0; ok && j < count;) {
        // The pair test comes first: with mode 1 a (mark, mark) pair is a 0 bit.
        if (j + 1 < count && durations[j] == h.mark && durations[j + 1] == h.low) {
            ok = add_bit(w, run, 0);
            j += 2;
        } else if (j + 1 < count && durations[j] == h.mark && durations[j + 1] == h.high) {
            ok = add_bit(w, run, 1);
            j += 2;
        } else {
            ok = close_run(w, run);
            for (u8 s = 0; ok && s < h.codes_n; ++s) {
                if (h.codes[s] == durations[j]) {
                    ok = w.put(kSymbols[s]);
                    break;
                }
            }
            ++j;
        }
    }
    ok = ok && close_run(w, run);
    w.finish();
    if (!ok) {
        PR_ERR("ir key does not fit in %u bytes", static_cast<unsigned>(out_size));
        return 0;
    }
    PR_DEBUG("key:%s", out);
    return 1;
}

VEXO_API void vexo_ir_clear_irtime(void)
{
    clear_table();
}

VEXO_API u8 vexo_ir_get_irtime(const u16 *durations, u16 count)
{
    if (durations == nullptr || count == 0) {
        PR_ERR("invalied param");
        return 0;
    }
    bool dropped = false;
    for (u16 j = 0; j < count; ++j) {
        u8 e = 0;
        while (e < ir_time_count && load_be(ir_timecode[e].time, 2) != durations[j]) {
            ++e;
        }
        if (e < ir_time_count) {
            const u32 c = load_be(ir_timecode[e].count, 4);
            store_be(ir_timecode[e].count, c == 0xFFFFFFFFu ? c : c + 1, 4);
        } else if (ir_time_count < VEXO_IR_TIMECODE_MAX) {
            store_be(ir_timecode[e].time, durations[j], 2);
            store_be(ir_timecode[e].count, 1, 4);
            ++ir_time_count;
        } else {
            // A key can name only 33 time codes; a further one would never
            // make it into a head.
            dropped = true;
        }
    }
    if (dropped) {
        PR_NOTICE("ir_time table full, extra durations not recorded");
    }
    for (u8 a = 0; a + 1 < ir_time_count; ++a) {
        for (u8 b = static_cast<u8>(a + 1); b < ir_time_count; ++b) {
            if (ranks_before(ir_timecode[b], ir_timecode[a])) {
                const ir_timecode_s t = ir_timecode[a];
                ir_timecode[a] = ir_timecode[b];
                ir_timecode[b] = t;
            }
        }
    }
    PR_DEBUG("ir_time: %d", ir_time_count);
    for (u8 e = 0; e < ir_time_count; ++e) {
        PrintLogRaw("%04u %04u\r\n", static_cast<unsigned>(load_be(ir_timecode[e].time, 2)),
                    static_cast<unsigned>(load_be(ir_timecode[e].count, 4)));
    }
    return 1;
}
