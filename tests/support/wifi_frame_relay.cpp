// The radio hub and its device-side attachment.
#include "wifi_frame_relay.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "fake_host_tables.h"

namespace vexo_test {

namespace {

// Size of the receive buffer on both sides. recv cuts a longer message, so the channel byte and
// the frame together have to fit.
constexpr size_t kMaxDatagram = 4096;

// Channel byte and frame go out in one send, which the SOCK_SEQPACKET peer receives as one
// message. With MSG_NOSIGNAL a peer that has gone gives an error instead of SIGPIPE; the error is
// dropped and the frame is lost.
void send_datagram(int fd, u8 channel, const std::vector<u8> &bytes)
{
    std::vector<u8> d;
    d.reserve(bytes.size() + 1);
    d.push_back(channel);
    d.insert(d.end(), bytes.begin(), bytes.end());
    (void)!::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
}

}  // namespace

RadioHub::RadioHub(u32 seed) : rng_(seed)
{
    if (::pipe(wake_) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    ::ioctl(wake_[0], FIOCLEX);
    ::ioctl(wake_[1], FIOCLEX);
    // The threads start last, when the wake pipe that reader() polls is in place.
    reader_ = std::thread([this] { reader(); });
    deliverer_ = std::thread([this] { deliverer(); });
}

// Both threads are joined before any descriptor they use is closed. The notify wakes deliverer()
// from its wait, the byte in the pipe wakes reader() from poll.
RadioHub::~RadioHub()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    (void)!::write(wake_[1], "x", 1);
    reader_.join();
    deliverer_.join();
    for (int fd : hub_ends_) {
        ::close(fd);
    }
    for (int fd : device_ends_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Both vectors grow together, so one index names both ends. The hub's end is close-on-exec while
// the device's end stays inheritable; the hub still owns the returned descriptor and closes it in
// release_device_end() or the destructor. The pipe byte makes reader() poll the new socket at
// once, not after its 1 s timeout.
int RadioHub::add_device()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        return -1;
    }
    ::ioctl(sv[0], FIOCLEX);
    {
        std::lock_guard<std::mutex> lock(mu_);
        hub_ends_.push_back(sv[0]);
        device_ends_.push_back(sv[1]);
    }
    (void)!::write(wake_[1], "x", 1);
    return sv[1];
}

size_t RadioHub::devices() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return hub_ends_.size();
}

// While the test keeps its copy open, the hub's end sees no hang-up when the device process ends.
// The -1 keeps the destructor from closing the descriptor a second time; an index out of range is
// ignored.
void RadioHub::release_device_end(int index)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= 0 && static_cast<size_t>(index) < device_ends_.size() && device_ends_[index] >= 0) {
        ::close(device_ends_[index]);
        device_ends_[index] = -1;
    }
}

void RadioHub::set_faults(const RelayFaults &f)
{
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = f;
}

// The sender -1 equals no device index, so no device is skipped. The faults apply here too, but
// the frame is not added to sent().
void RadioHub::inject(const std::vector<u8> &radio_frame, u8 channel)
{
    route(AirFrame{channel, -1, radio_frame});
}

std::vector<AirFrame> RadioHub::sent() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

size_t RadioHub::sent_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
}

// seen lives across wake-ups, so a frame is tested once. pred runs with mu_ held and must not call
// the hub. The wake-up comes from route(), which reader() calls after recording the frame.
bool RadioHub::wait_sent(const std::function<bool(const AirFrame &)> &pred, int timeout_ms, size_t after) const
{
    std::unique_lock<std::mutex> lock(mu_);
    size_t seen = after;
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (; seen < sent_.size(); ++seen) {
            if (pred(sent_[seen])) {
                return true;
            }
        }
        return false;
    });
}

void RadioHub::clear_sent()
{
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
}

// Loss and delay are settled here for each receiver separately, so one device may miss a frame
// another gets. With delay_ms 20 and jitter_ms 30 a copy is due 20 to 50 ms from now, and a later
// frame with a smaller draw overtakes it. drop_if runs with mu_ held and must not call the hub.
void RadioHub::route(const AirFrame &f)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        for (size_t to = 0; to < hub_ends_.size(); ++to) {
            if (static_cast<int>(to) == f.from) {
                continue;
            }
            if (faults_.drop > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < faults_.drop) {
                continue;
            }
            if (faults_.drop_if && faults_.drop_if(f)) {
                continue;
            }
            u32 wait = faults_.delay_ms;
            if (faults_.jitter_ms > 0) {
                wait += std::uniform_int_distribution<u32>(0, faults_.jitter_ms)(rng_);
            }
            pending_.push_back(Pending{now + std::chrono::milliseconds(wait), order_++, static_cast<int>(to), f});
        }
    }
    cv_.notify_all();
}

void RadioHub::reader()
{
    std::vector<u8> buf(kMaxDatagram);
    std::vector<bool> closed;
    for (;;) {
        std::vector<pollfd> fds;
        // The wake pipe takes slot 0, so fds[i] belongs to device i - 1.
        fds.push_back({wake_[0], POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) {
                return;
            }
            closed.resize(hub_ends_.size(), false);
            for (size_t i = 0; i < hub_ends_.size(); ++i) {
                // poll ignores a negative descriptor; the entry stays so that the positions still
                // match the device indices.
                fds.push_back({closed[i] ? -1 : hub_ends_[i], POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            (void)!::read(wake_[0], drain, sizeof(drain));
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            // Messages still queued at a hang-up are read first. Once nothing is left the device
            // is marked closed, or poll would return at once on each round.
            if (n <= 0) {
                if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
                    closed[i - 1] = true;
                }
                continue;
            }
            AirFrame f{buf[0], static_cast<int>(i - 1), std::vector<u8>(buf.begin() + 1, buf.begin() + n)};
            {
                // Recorded before route() applies the faults, so sent() also holds frames that get
                // lost on the way.
                std::lock_guard<std::mutex> lock(mu_);
                sent_.push_back(f);
            }
            route(f);
        }
    }
}

void RadioHub::deliverer()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (stop_) {
            return;
        }
        if (pending_.empty()) {
            cv_.wait(lock);
            continue;
        }
        // order breaks ties, so copies due at the same moment leave in the order they were routed.
        auto first = std::min_element(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (first->due > std::chrono::steady_clock::now()) {
            const auto due = first->due;  // the vector may grow while waiting
            cv_.wait_until(lock, due);
            continue;
        }
        // A copy, because the entry is erased and mu_ is released during the send; a send that
        // blocks then holds up neither route() nor the test.
        const Pending p = *first;
        pending_.erase(first);
        const int fd = hub_ends_[p.to];
        lock.unlock();
        send_datagram(fd, p.frame.channel, p.frame.bytes);
        lock.lock();
    }
}

void wifi_frame_relay_attach(int fd)
{
    auto &wifi = FakeWifi::instance();
    wifi.install();
    fake_wifi_set_send_hook([fd](const u8 *frame, u32 len) {
        send_datagram(fd, FakeWifi::instance().state().channel, std::vector<u8>(frame, frame + len));
    });
    // The thread runs until the hub's end is closed or recv fails.
    std::thread([fd] {
        std::vector<u8> buf(kMaxDatagram);
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                return;
            }
            // Read anew for each datagram, so a change of channel counts from the next frame on. A
            // frame sent on 6 is passed on while the radio is on 6, one sent on 0 on whatever
            // channel it is.
            const WifiState s = FakeWifi::instance().state();
            if (n > 1 && s.mgnt != nullptr && (buf[0] == 0 || buf[0] == s.channel)) {
                s.mgnt(buf.data() + 1, static_cast<u32>(n - 1));
            }
        }
    }).detach();
}

}  // namespace vexo_test
