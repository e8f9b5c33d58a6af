// The LAN frame on arbitrary bytes.
//
// Input: byte 0 selects the mode, the rest is the data.
//   0: stream reassembly: the data fed in chunks whose sizes come from the
//      data itself must deliver exactly the frames of one whole feed, each
//      with a NUL behind its payload and within the longest frame
//   1: lan_decrpt_frame_key2 on the data in a 512-byte receive buffer
//   2: the WeChat activation check
//   3: the command dispatcher behind decryption: byte 1 is the frame type,
//      the rest a text encrypted under the command key (no server: every
//      reply is refused by the send path)
#include <cstring>
#include <string>
#include <vector>

#include "ak_lan.h"
#include "gw_intf.h"
#include "lan_frame.h"
#include "lan_server.h"
#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_hal.h"

namespace
{

void discard(const char *) {}

void start()
{
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    vexo_os_intf_init();
    CreateLogManageAndInit(LOG_LEVEL_TRACE, 1024, discard);
    vexo_base_utilities_init(nullptr, nullptr);
    make_key2_encode();
    make_key3_encode();
}

struct Got {
    u32 num;
    u32 type;
    std::string payload;
    bool operator==(const Got &o) const { return num == o.num && type == o.type && payload == o.payload; }
};

std::vector<Got> feed(const u8 *data, size_t size, bool chunked)
{
    static vexo::lan::FrameStream st;
    st.reset();
    std::vector<Got> got;
    size_t pos = 0;
    u32 seed = size > 0 ? data[0] : 1;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        u32 n = chunked ? (seed >> 16) % 700 + 1 : static_cast<u32>(size - pos);
        n = std::min<u32>(n, static_cast<u32>(size - pos));
        n = std::min<u32>(n, st.room());
        if (n == 0) {
            __builtin_trap();  // the buffer must always make room
        }
        memcpy(st.space(), data + pos, n);
        pos += n;
        st.commit(
            n,
            [&](const vexo::lan::AppFrame &f) {
                if (f.len + LAN_APP_FRAME_OVERHEAD > LAN_FRAME_MAX || f.payload[f.len] != 0) {
                    __builtin_trap();
                }
                got.push_back({f.fr_num, f.fr_type, std::string(reinterpret_cast<char *>(f.payload), f.len)});
            },
            [](vexo::lan::ScanEvent, u32) {});
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 1) {
        return 0;
    }
    const u8 mode = data[0] % 4;
    const u8 *rest = data + 1;
    const size_t len = size - 1;
    if (mode == 0) {
        if (feed(rest, len, false) != feed(rest, len, true)) {
            __builtin_trap();
        }
    } else if (mode == 1) {
        std::vector<u8> buf(rest, rest + std::min<size_t>(len, 512));
        const i32 recv = static_cast<i32>(buf.size());
        buf.resize(512, 0);
        u8 *text = nullptr;
        i32 tlen = 0;
        if (lan_decrpt_frame_key2(buf.data(), recv, &text, &tlen) == 0) {
            if (text == nullptr || tlen <= 0 || tlen % 16 != 0 || tlen + 28 > recv || text[tlen] != 0) {
                __builtin_trap();
            }
            Free(text);
        }
    } else if (mode == 2) {
        (void)ak_is_activation(rest, static_cast<u32>(len));
    } else if (len >= 1) {
        static const u32 kTypes[] = {10, 11, 12, 14, 16, 17, 19, 20, 7, 13};
        const u32 type = kTypes[rest[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
        u8 *cipher = nullptr;
        u32 clen = 0;
        if (len > 1 && aes128_ecb_encode(rest + 1, static_cast<i32>(len - 1), &cipher, &clen, app_key3) == 0) {
            std::vector<u8> payload(cipher, cipher + clen);
            payload.push_back(0);
            aes_free_data(cipher);
            __lan_protocol_process(-1, 1, type, payload.data(), clen);
        } else {
            u8 nul = 0;
            __lan_protocol_process(-1, 1, type, &nul, 0);
        }
    }
    return 0;
}
