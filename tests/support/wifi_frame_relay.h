// A radio between processes for the simulated Wi-Fi layer: each device runs
// in its own process with the fake Wi-Fi table, whose management-frame sends
// go to a hub in the test process; the hub hands every frame to the other
// devices, which deliver it to the library's registered receiver when their
// radio is tuned to the sender's channel. The hub can drop, delay and
// reorder frames, records everything sent, and lets a test put frames of
// its own on the air.
//
//   Test process                       device process
//   RadioHub hub;                      wifi_frame_relay_attach(fd);
//   int fd = hub.add_device();         // FakeWifi installed; its sends and
//   ... spawn the device with fd ...   // receiver now use the hub
//
// Datagram on the socket: channel (1 byte), then the 802.11 frame.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vexo_types.h"

namespace vexo_test {

struct AirFrame {
    u8 channel = 0;  // 0: heard on every channel (frames a test puts on the air)
    int from = -1;   // device index, -1 for the test's own frames
    std::vector<u8> bytes;
};

struct RelayFaults {
    double drop = 0;      // probability that a frame is lost on its way to a device
    u32 delay_ms = 0;     // every delivery waits this long
    u32 jitter_ms = 0;    // plus 0..jitter_ms at random, so frames overtake each other
    // Frames for which this returns true are lost (all devices).
    std::function<bool(const AirFrame &)> drop_if;
};

class RadioHub {
public:
    explicit RadioHub(u32 seed = 1);
    ~RadioHub();
    RadioHub(const RadioHub &) = delete;
    RadioHub &operator=(const RadioHub &) = delete;

    // A new device's end of its socket (inheritable); the device's index is
    // the number of devices added before it.
    int add_device();
    size_t devices() const;
    // Closes the test's copy of a device's end after the device has it.
    void release_device_end(int index);
    void set_faults(const RelayFaults &f);
    // Puts a frame on the air for every device on the channel (0: all).
    void inject(const std::vector<u8> &radio_frame, u8 channel = 0);
    // Every frame the devices sent, in arrival order.
    std::vector<AirFrame> sent() const;
    size_t sent_count() const;
    // Waits until pred holds for some frame sent (from index `after` on).
    bool wait_sent(const std::function<bool(const AirFrame &)> &pred, int timeout_ms = 10000, size_t after = 0) const;
    void clear_sent();

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        u64 order;
        int to;
        AirFrame frame;
    };
    void reader();
    void deliverer();
    void route(const AirFrame &f);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<int> hub_ends_;
    std::vector<int> device_ends_;
    std::vector<AirFrame> sent_;
    std::vector<Pending> pending_;
    RelayFaults faults_;
    std::mt19937 rng_;
    u64 order_ = 0;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::thread deliverer_;
};

// Device side: installs the fake Wi-Fi table with the relay behind its
// management-frame slots. The fake's channel decides what is heard.
void wifi_frame_relay_attach(int fd);

}  // namespace vexo_test
