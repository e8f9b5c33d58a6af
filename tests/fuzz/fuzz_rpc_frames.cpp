// RPC frames as received: runs of bytes from up to eight senders fed to the
// frame layer's reassembly, with and without a key, and every checked frame
// taken through the serve path's decryption and JSON-RPC parse.
// Input: flags byte (bit 0: keyed; bit 1: the whole-datagram mode of the
// LAN endpoint), then runs of [sender, length, bytes].
// Promise of the whole-datagram mode: exactly the runs that are one whole
// good request or notification frame each are served, whatever partial
// frames other senders left before them.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base_rpc_com.h"
#include "fake_clock.h"
#include "fuzz_util.h"
#include "json_rpc.h"
#include "mem_pool.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "vexo_aes.h"

namespace
{

const u8 kKey[16] = {'f', 'u', 'z', 'z', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4', '5', '6'};

std::atomic<u32> g_delivered{0};
std::atomic<u32> g_whole_delivered{0};
brc_hand_s *g_whole = nullptr;

i32 sink(brc_hand_s *, const char *, u16, const u8 *, u32) { return 0; }

void serve(brc_hand_s *hand, const brc_msg_s *, const u8 *payload, u32 len, u16, const u8 *key, u8)
{
    if (hand == g_whole) {
        g_whole_delivered++;
    }
    std::vector<char> text;
    if (key != nullptr) {
        u8 *plain = nullptr;
        u32 plain_len = 0;
        if (len == 0 || aes128_ecb_decode(payload, i32(len), &plain, &plain_len, key) != 0) {
            g_delivered++;
            return;
        }
        text.assign(plain, plain + plain_len);
        aes_free_data(plain);
    } else {
        text.assign(payload, payload + len);
    }
    text.push_back('\0');
    jrpc_s h = {};
    if (jrpc_parse(&h, text.data()) == 0) {
        const char *m = nullptr;
        jrpc_read_method(&h, &m);
        char *out = jrpc_print(&h);
        Free(out);
    }
    jrpc_delete(&h);
    g_delivered++;
}

std::atomic<int> g_barrier_seen{0};
msg_id g_barrier = INVALID_MSG_ID;

// The reassembling handle, or the whole-datagram one (with the LAN bound).
brc_hand_s *handle(bool whole)
{
    static brc_hand_s *h = [] {
        vexo_test::start_runtime_base();
        vexo_test::fake_clock_install(1000000);
        cmmod_init();
        system_timer_init();
        fuzz::check(cmmod_reg_msgcb([](msg_entry_s *) { g_barrier_seen++; }, &g_barrier) == 0, "barrier");
        brc_hand_s *made = nullptr;
        fuzz::check(cr_and_init_brc_hand(sink, serve, &made) == 0, "handle");
        brc_hand_s *datagrams = nullptr;
        fuzz::check(cr_and_init_brc_hand(sink, serve, &datagrams) == 0, "datagram handle");
        u32 bound = 1024 - 41;
        u32 on = 1;
        fuzz::check(brc_control(datagrams, 2, &bound) == 0 && brc_control(datagrams, 3, &on) == 0, "datagram mode");
        g_whole = datagrams;
        return made;
    }();
    return whole ? g_whole : h;
}

// Everything "cmmod" was given before this call has run.
void settle()
{
    const int before = g_barrier_seen.load();
    fuzz::check(cmmod_post_msg(g_barrier, nullptr, 0) == 0, "barrier post");
    while (g_barrier_seen.load() == before) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

const char *const kPeers[8] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                               "10.0.0.5", "10.0.0.6", "255.255.255.255", "1.1.1.1"};

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::Reader in(data, size);
    const u8 flags = in.byte();
    const bool keyed = (flags & 1) != 0;
    const bool whole = (flags & 2) != 0;
    brc_hand_s *h = handle(whole);
    // Every slot of the previous input is stale now.
    vexo_test::fake_clock_advance(3000);
    const u32 served_before = g_whole_delivered.load();
    u32 whole_frames = 0;
    while (in.left() > 0) {
        const u8 sender = in.byte();
        const size_t n = in.byte();
        std::vector<u8> run(n == 0 ? 1 : n);
        in.bytes(run.data(), run.size(), 0);
        const i32 rc = brc_data_recv_process_from(h, kPeers[sender & 7], u16(6600 + (sender >> 6)), run.data(),
                                                  u32(run.size()), keyed ? kKey : nullptr);
        fuzz::check(rc == 0 || rc == -1 || rc == -3, "unexpected receive result");
        if (whole && brc_frame_check(run.data(), u32(run.size()), keyed ? kKey : nullptr) == 0 &&
            (run[9] == BRC_REQUEST || run[9] == BRC_NOTIFICATION)) {
            whole_frames++;
        }
    }
    // Let "cmmod" finish the frames of this input.
    settle();
    if (whole) {
        fuzz::check(g_whole_delivered.load() - served_before == whole_frames,
                    "the whole-datagram mode served other than the whole good frames");
    }
}

namespace
{

// The frame of text (encrypted and signed when keyed).
std::vector<u8> seed_frame(const std::string &text, u16 seq, u8 type, bool keyed)
{
    std::vector<u8> payload(text.begin(), text.end());
    if (keyed) {
        u8 *c = nullptr;
        u32 clen = 0;
        aes128_ecb_encode(payload.data(), i32(payload.size()), &c, &clen, kKey);
        payload.assign(c, c + clen);
        aes_free_data(c);
    }
    std::vector<u8> frame(payload.size() + BRC_OVERHEAD);
    brc_frame_write(frame.data(), seq, type, payload.data(), u32(payload.size()), keyed ? kKey : nullptr);
    return frame;
}

// Two runs from one sender, the frame split in the middle.
void push_split(std::vector<u8> &seed, u8 sender, const std::vector<u8> &frame)
{
    const size_t half = frame.size() / 2;
    seed.push_back(sender);
    seed.push_back(u8(half));
    seed.insert(seed.end(), frame.begin(), frame.begin() + long(half));
    seed.push_back(sender);
    seed.push_back(u8(frame.size() - half));
    seed.insert(seed.end(), frame.begin() + long(half), frame.end());
}

}  // namespace

void write_seeds(const std::string &dir)
{
    const std::string texts[] = {R"({"json_rpc":"2.0","id":1,"method":"m","params":{"a":1}})",
                                 R"({"json_rpc":"2.0","id":1,"result":{}})", R"({"json_rpc":"2.0","method":"n"})"};
    int k = 0;
    for (int keyed = 0; keyed < 2; ++keyed) {
        for (const auto &t : texts) {
            const std::vector<u8> frame = seed_frame(t, u16(k + 1), u8(k % 3), keyed != 0);
            std::vector<u8> seed = {u8(keyed)};
            push_split(seed, u8(k), frame);
            fuzz::put_file(dir + "frame" + std::to_string(k++), seed);
        }
    }
    // A keyless host's partial frames from five senders (a header claiming
    // 960 bytes, then a byte each), then a whole request from a sixth, and
    // the same request split in two; in both modes, keyed and not.
    for (u8 flags = 0; flags < 4; ++flags) {
        const std::vector<u8> frame = seed_frame(texts[0], 77, BRC_REQUEST, (flags & 1) != 0);
        std::vector<u8> seed = {flags};
        for (u8 sender = 0; sender < 5; ++sender) {
            seed.insert(seed.end(), {sender, 7, 0x55, 0xAA, 0x00, 0x00, 0x00, 0x03, 0xC0});
        }
        for (u8 sender = 0; sender < 5; ++sender) {
            seed.insert(seed.end(), {sender, 1, 0x00});
        }
        seed.push_back(5);
        seed.push_back(u8(frame.size()));
        seed.insert(seed.end(), frame.begin(), frame.end());
        push_split(seed, 6, frame);
        fuzz::put_file(dir + "partial_five" + std::to_string(flags), seed);
    }
}

}  // namespace fuzz_target
