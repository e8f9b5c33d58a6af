// What the session tests share: the runtime with "cmmod" and the system
// timers on a tick the test advances and with shortened sleeps (back-off
// and pre-connect delays of seconds pass in milliseconds), a recorder of
// the client's callbacks, and a client handle that quits when it goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt_client.h"

namespace vexo_test
{

// Installs the fast system table once and starts cmmod; idempotent.
void mqtt_env_start();
// Moves the tick forward so that library timers expire.
void mqtt_tick_advance(u64 ms);

// Every callback of the client lands here (the callbacks carry no context).
struct Recorder {
    std::mutex mu;
    std::vector<std::string> payloads;  // recv_cb, copied up to the NUL
    std::vector<i32> results;           // pub result op_ret
    std::vector<u8> denies;             // conn_deny_cb counts
    std::atomic<int> conns{0};
    std::atomic<int> disconns{0};
    std::atomic<int> recv_len_mismatch{0};  // payload not NUL-terminated at len

    void reset();
    size_t payload_count();
    size_t result_count();
    std::vector<i32> results_copy();
    std::vector<std::string> payloads_copy();
};
Recorder &recorder();

// Hooks a test may set: called inside recv_cb with the handle.
extern std::atomic<void (*)(mqtt_hand_s *)> g_recv_hook;
extern std::atomic<mqtt_hand_s *> g_hook_hand;

void rec_recv(char *payload, i32 len);
void rec_result(i32 op_ret, void *context);

// A started client with all callbacks on the recorder.
struct ClientOptions {
    std::vector<std::string> hosts{"127.0.0.1"};
    u16 port = 0;
    u32 tls = 0;
    std::string topic = "smart/device/in/dev1";
    std::string client_id = "dev1";
    std::string user = "user1";
    std::string password = "pw1";
    u16 alive = 60;
    std::string extra_topic;  // booked before the start when set
    std::vector<std::string> wakeup_hosts;
    std::vector<std::string> stored_addrs;  // given to the client when set
    mqtt_permit_cb permit = nullptr;
};

class Client
{
   public:
    explicit Client(const ClientOptions &opt);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    mqtt_hand_s *h() const { return hand_; }
    bool ok() const { return hand_ != nullptr; }
    // Quits now (the destructor then does nothing).
    void quit();
    // Forgets a handle that was quit elsewhere.
    void forget() { hand_ = nullptr; }
    bool wait_connected(int timeout_ms = 10000) const;

   private:
    mqtt_hand_s *hand_ = nullptr;
};

}  // namespace vexo_test
