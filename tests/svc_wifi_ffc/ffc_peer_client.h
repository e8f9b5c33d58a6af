// A frame-control device process (peer/ffc_peer.cpp) seen from a test: its
// commands, the status and data events its host callbacks reported, and its
// sanitizer output.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffc_frame_builder.h"
#include "wifi_frame_relay.h"

namespace ffc_test {

using vexo_test::ffc_wire::Bytes;
using vexo_test::ffc_wire::Mac;

class Peer {
public:
    // Starts the device with its store in dir, tuned to channel.
    Peer(vexo_test::RadioHub &hub, const Mac &mac, const std::string &dir, u8 channel = 1);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Sends a command and returns its result.
    int call(const std::string &cmd, int timeout_ms = 30000);
    // Status values reported so far, in order.
    std::vector<int> statuses() const;
    bool wait_status(int state, int timeout_ms = 15000, size_t count = 1) const;
    std::vector<Bytes> data() const;
    bool wait_data(size_t count, int timeout_ms = 15000) const;
    // The device's log lines so far.
    std::vector<std::string> logs();
    // Sanitizer reports written by the device so far.
    std::string sanitizer_reports() const;
    int index() const { return index_; }
    const Mac &mac() const { return mac_; }

private:
    void reader();

    vexo_test::RadioHub &hub_;
    Mac mac_;
    std::string dir_;
    int index_ = -1;
    int ctrl_ = -1;
    int pid_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<int> rcs_;
    std::vector<int> statuses_;
    std::vector<Bytes> data_;
    bool ready_ = false;
    bool gone_ = false;
    std::thread reader_;
};

std::string hex(const Bytes &b);

}  // namespace ffc_test
