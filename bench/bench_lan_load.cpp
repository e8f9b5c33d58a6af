// The LAN control server under load, and its frame work per call:
//
// 1. Frames of 64 B and 1 KiB JSON: build+encrypt (the send path's
//    encryption and gateway frame) and parse+decrypt (an app frame through
//    a client's reassembly buffer and the command decryption) beside the
//    same work done by the LAN app stand-in's own code (mbedtls AES, its own
//    CRC-32, which the app side checks and the server does not). Time per
//    call and the library's allocations per call.
// 2. An activated gateway with three clients, each sending 200 commands/s
//    (heartbeats and DP queries, alternating) while the gateway pushes a
//    frame to every client 100 times a second: every command answered in
//    order, every push received by every client in order, and the reply
//    latency p50/p99 (target p99 under 5 ms).
//
// The control server's port is fixed: the program moves into a network
// namespace of its own first (run it as root).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_runtime.h"
#include "gw_intf.h"
#include "lan_client.h"
#include "lan_data_report.h"
#include "lan_frame.h"
#include "lan_pro_cntl.h"
#include "mem_pool.h"
#include "vexo_settings.h"

namespace
{

using lan_client::Bytes;
using Clock = std::chrono::steady_clock;

constexpr char kLocalKey[] = "0123456789abcdef";
constexpr int kClients = 3;
constexpr int kCommandsPerSecond = 200;
constexpr int kPushesPerSecond = 100;
constexpr int kSeconds = 10;
constexpr u32 kPushType = 208;

using bench::check;
using bench::fail;
using bench::percentile;

// A JSON text of exactly n bytes.
std::string json_of_size(size_t n)
{
    std::string s = R"({"data":")";
    s.append(n - s.size() - 2, 'x');
    return s + "\"}";
}

// ---- 1. frames ----------------------------------------------------------------------

void frames(size_t n)
{
    constexpr int kRounds = 15;
    const std::string text = json_of_size(n);
    u8 key[16];
    memcpy(key, kLocalKey, 16);
    const lan_client::Key ckey = lan_client::text_key(kLocalKey);
    const Bytes plain = lan_client::text_bytes(text);
    u32 expect_len = 0;

    // Build+encrypt: what the send path does for an encrypted reply.
    auto lib_build = [&] {
        u8 *cipher = nullptr;
        u32 clen = 0;
        check(encrpt_lan_msg(reinterpret_cast<const u8 *>(text.data()), i32(text.size()), &cipher, &clen,
                             key) == 0,
              "encrypt");
        u32 flen = 0;
        u8 *frame = __mlp_gw_send_da(5, 10, 0, cipher, i32(clen), &flen);
        check(frame != nullptr && flen == clen + 28 && vexo::lan::rd32(frame + 12) == flen - 16,
              "gateway frame");
        expect_len = flen;
        Free(frame);
        Free(cipher);
    };
    auto bare_build = [&] {
        const Bytes f = lan_client::gw_frame(5, 10, 0, lan_client::encrypt(ckey, plain));
        check(f.size() == expect_len, "stand-in frame");
    };

    // Parse+decrypt: an app frame through a reassembly buffer.
    const Bytes app = lan_client::app_frame(5, 10, lan_client::encrypt(ckey, plain));
    const Bytes gw = lan_client::gw_frame(5, 10, 0, lan_client::encrypt(ckey, plain));
    static vexo::lan::FrameStream stream;
    auto lib_parse = [&] {
        memcpy(stream.space(), app.data(), app.size());
        int got = 0;
        stream.commit(
            u32(app.size()),
            [&](const vexo::lan::AppFrame &f) {
                char *out = nullptr;
                check(__lan_parse_data(f.payload, i32(f.len), key, &out) == 0 && strlen(out) == text.size(),
                      "decrypted text");
                Free(out);
                ++got;
            },
            [](vexo::lan::ScanEvent, u32) { fail("scan refused the frame"); });
        check(got == 1 && stream.held() == 0, "one frame");
    };
    auto bare_parse = [&] {
        lan_client::GwFrame f;
        check(lan_client::parse_gw_frame(gw.data(), gw.size(), &f) == gw.size() && f.crc_ok,
              "stand-in parse");
        check(lan_client::json_of(lan_client::decrypt(ckey, f.payload)).size() == text.size(),
              "stand-in text");
    };

    struct Side {
        const char *name;
        std::function<void()> fn;
        std::vector<double> us;
    };
    Side sides[4] = {{"library build+encrypt", lib_build, {}},
                     {"stand-in build+encrypt", bare_build, {}},
                     {"library parse+decrypt", lib_parse, {}},
                     {"stand-in parse+decrypt", bare_parse, {}}};
    lib_build();
    for (int r = 0; r < kRounds; ++r) {
        for (int pair = 0; pair < 2; ++pair) {
            Side &a = sides[pair * 2 + (r % 2)];
            Side &b = sides[pair * 2 + 1 - (r % 2)];
            a.us.push_back(bench::round_us(a.fn, 0.05));
            b.us.push_back(bench::round_us(b.fn, 0.05));
        }
    }
    const u64 build_allocs = bench::allocations_per_call(lib_build);
    const u64 parse_allocs = bench::allocations_per_call(lib_parse);
    printf("frames of %zu JSON bytes\n", n);
    for (int pair = 0; pair < 2; ++pair) {
        const Side &lib = sides[pair * 2];
        const Side &bare = sides[pair * 2 + 1];
        printf("  %-24s %7.2f us/call  allocations %llu\n", lib.name, bench::median(lib.us),
               static_cast<unsigned long long>(pair == 0 ? build_allocs : parse_allocs));
        printf("  %-24s %7.2f us/call\n", bare.name, bench::median(bare.us));
        printf("  ratio library/stand-in %.2f\n", bench::median(lib.us) / bench::median(bare.us));
    }
}

// ---- 2. three clients with pushes ------------------------------------------------------

struct Pending {
    u32 num;
    u32 type;
    Clock::time_point sent;
};

struct Load {
    lan_client::Client conn;
    std::mutex mu;
    std::deque<Pending> pending;
    std::vector<double> reply_us;
    u32 replies = 0;
    u32 pushes = 0;
    u32 next_push = 0;
    const char *fault = nullptr;
};

// The client's reader: replies in the order of their commands, pushes in
// the order they were made.
void read_all(Load &c, const lan_client::Key &key, u32 commands, const std::atomic<u32> &pushed,
              const std::atomic<bool> &pushing)
{
    while (c.fault == nullptr && (c.replies < commands || pushing.load() || c.pushes < pushed.load())) {
        lan_client::GwFrame f;
        if (!c.conn.recv_frame(&f, 2000)) {
            c.fault = "a frame did not come";
            return;
        }
        const auto now = Clock::now();
        if (!f.crc_ok) {
            c.fault = "a frame failed its CRC";
            return;
        }
        if (f.type == kPushType) {
            const std::string want = "{\"push\":" + std::to_string(c.next_push) + "}";
            if (lan_client::json_of(lan_client::decrypt(key, f.payload)) != want) {
                c.fault = "a push was lost or changed";
                return;
            }
            ++c.next_push;
            ++c.pushes;
            continue;
        }
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.pending.empty() || c.pending.front().type != f.type ||
            (f.type != 9 && c.pending.front().num != f.num)) {
            c.fault = "a reply to another command";
            return;
        }
        // A query for a device the gateway does not have: its error reply.
        if (f.type != 9 && (f.ret != 1 || f.payload.empty())) {
            c.fault = "a query without its error reply";
            return;
        }
        c.reply_us.push_back(std::chrono::duration<double, std::micro>(now - c.pending.front().sent).count());
        c.pending.pop_front();
        ++c.replies;
    }
}

void load()
{
    bench::activated_gateway("benchgw000000001", kLocalKey);
    gw_nw_status_set_override(2);
    vexo_settings_set("lan.select_timeout_ms", "1000");
    check(lan_pro_cntl_init(0) == 0, "LAN server did not start");

    const lan_client::Key key = lan_client::text_key(kLocalKey);
    std::vector<std::unique_ptr<Load>> clients;
    for (int i = 0; i < 200 && clients.size() < size_t(kClients); ++i) {
        auto c = std::make_unique<Load>();
        if (c->conn.connected()) {
            clients.push_back(std::move(c));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    check(clients.size() == size_t(kClients), "no connection");
    constexpr u32 kCommands = kCommandsPerSecond * kSeconds;
    const Bytes query = lan_client::encrypt(key, lan_client::text_bytes(R"({"cid":"absent-device"})"));
    // Every client is in the server's table and has shown the key (as apps
    // do with a query on connecting) before the pushes start.
    for (auto &c : clients) {
        lan_client::GwFrame f;
        check(c->conn.send(lan_client::app_frame(0, 9, {})) && c->conn.recv_frame(&f) && f.type == 9,
              "heartbeat");
        check(c->conn.send(lan_client::app_frame(0, 10, query)) && c->conn.recv_frame(&f) && f.type == 10,
              "query");
    }

    std::atomic<u32> pushed{0};
    std::atomic<bool> pushing{true};
    std::vector<std::thread> threads;
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    for (auto &cp : clients) {
        Load &c = *cp;
        threads.emplace_back([&c, &key, &pushed, &pushing] { read_all(c, key, kCommands, pushed, pushing); });
        threads.emplace_back([&c, &query, start] {
            for (u32 i = 0; i < kCommands && c.fault == nullptr; ++i) {
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds(i * 1000000ull / kCommandsPerSecond));
                const u32 type = i % 2 == 0 ? 9 : 10;
                const Bytes frame = lan_client::app_frame(i + 1, type, type == 9 ? Bytes{} : query);
                {
                    std::lock_guard<std::mutex> lock(c.mu);
                    c.pending.push_back(Pending{i + 1, type, Clock::now()});
                }
                if (!c.conn.send(frame)) {
                    c.fault = "send failed";
                }
            }
        });
    }
    std::thread pusher([&] {
        for (u32 i = 0; i < u32(kPushesPerSecond * kSeconds); ++i) {
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(i * 1000000ull / kPushesPerSecond));
            const std::string text = "{\"push\":" + std::to_string(i) + "}";
            check(lan_data_report_cb(kPushType, 0, text.c_str(), u32(text.size())) == 0, "push refused");
            pushed.store(i + 1);
        }
        pushing.store(false);
    });
    pusher.join();
    for (auto &t : threads) {
        t.join();
    }
    std::vector<double> all;
    for (int i = 0; i < kClients; ++i) {
        Load &c = *clients[size_t(i)];
        check(c.fault == nullptr, c.fault != nullptr ? c.fault : "");
        printf("  client %d: %u of %u commands answered, %u of %u pushes received\n", i + 1, c.replies,
               kCommands, c.pushes, pushed.load());
        check(c.replies == kCommands && c.pushes == pushed.load(), "loss");
        all.insert(all.end(), c.reply_us.begin(), c.reply_us.end());
    }
    printf("three clients at %d commands/s with %d pushes/s for %d s\n", kCommandsPerSecond, kPushesPerSecond,
           kSeconds);
    printf("  reply p50 %7.1f us  p99 %7.1f us  max %7.1f us\n", percentile(all, 0.5), percentile(all, 0.99),
           percentile(all, 1.0));
    clients.clear();
    lan_pro_cntl_exit();
}

}  // namespace

int main()
{
    if (!bench::own_network("bench_lan_load")) {
        return 1;
    }
    bench::counted_runtime();
    frames(64);
    frames(1024);
    load();
    return 0;
}
