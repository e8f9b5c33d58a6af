// RPC frames as received: runs of bytes from up to eight senders fed to the
// frame layer's reassembly, with and without a key, and every checked frame
// taken through the serve path's decryption and JSON-RPC parse.
// Input: flags byte (bit 0: keyed), then runs of [sender, length, bytes].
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

i32 sink(brc_hand_s *, const char *, u16, const u8 *, u32) { return 0; }

void serve(brc_hand_s *, const brc_msg_s *, const u8 *payload, u32 len, u16, const u8 *key, u8)
{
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

brc_hand_s *handle()
{
    static brc_hand_s *h = [] {
        vexo_test::start_runtime_base();
        vexo_test::fake_clock_install(1000000);
        cmmod_init();
        system_timer_init();
        brc_hand_s *made = nullptr;
        fuzz::check(cr_and_init_brc_hand(sink, serve, &made) == 0, "handle");
        return made;
    }();
    return h;
}

const char *const kPeers[8] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                               "10.0.0.5", "10.0.0.6", "255.255.255.255", "1.1.1.1"};

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    brc_hand_s *h = handle();
    // Every slot of the previous input is stale now.
    vexo_test::fake_clock_advance(3000);
    fuzz::Reader in(data, size);
    const bool keyed = (in.byte() & 1) != 0;
    while (in.left() > 0) {
        const u8 sender = in.byte();
        const size_t n = in.byte();
        std::vector<u8> run(n == 0 ? 1 : n);
        in.bytes(run.data(), run.size(), 0);
        const i32 rc = brc_data_recv_process_from(h, kPeers[sender & 7], u16(6600 + (sender >> 6)), run.data(),
                                                  u32(run.size()), keyed ? kKey : nullptr);
        fuzz::check(rc == 0 || rc == -1 || rc == -3, "unexpected receive result");
    }
    // Let "cmmod" finish the frames of this input.
    u32 queued = 1;
    while (cmmod_get_msg_node_num(&queued) == 0 && queued != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void write_seeds(const std::string &dir)
{
    const std::string texts[] = {R"({"json_rpc":"2.0","id":1,"method":"m","params":{"a":1}})",
                                 R"({"json_rpc":"2.0","id":1,"result":{}})", R"({"json_rpc":"2.0","method":"n"})"};
    int k = 0;
    for (int keyed = 0; keyed < 2; ++keyed) {
        for (const auto &t : texts) {
            std::vector<u8> payload(t.begin(), t.end());
            if (keyed != 0) {
                u8 *c = nullptr;
                u32 clen = 0;
                aes128_ecb_encode(payload.data(), i32(payload.size()), &c, &clen, kKey);
                payload.assign(c, c + clen);
                aes_free_data(c);
            }
            std::vector<u8> frame(payload.size() + BRC_OVERHEAD);
            brc_frame_write(frame.data(), u16(k + 1), u8(k % 3), payload.data(), u32(payload.size()),
                            keyed != 0 ? kKey : nullptr);
            std::vector<u8> seed = {u8(keyed)};
            // Two runs from one sender, split in the middle.
            const size_t half = frame.size() / 2;
            seed.push_back(u8(k));
            seed.push_back(u8(half));
            seed.insert(seed.end(), frame.begin(), frame.begin() + long(half));
            seed.push_back(u8(k));
            seed.push_back(u8(frame.size() - half));
            seed.insert(seed.end(), frame.begin() + long(half), frame.end());
            fuzz::put_file(dir + "frame" + std::to_string(k++), seed);
        }
    }
}

}  // namespace fuzz_target
