/*
 * Moves frames from the fake radio's send hook through a queue to a delivery thread, which picks
 * the receiver by frame type. The mutex guards the queue and the stop flag, and is not held while
 * a receiver runs. The rest stands apart from the queue: a locked list of pairing results, and a
 * helper that puts the gateway into its online state.
 */
#include "orvalis_air.h"

#include <cstdio>

#include "fake_host_tables.h"
#include "gw_intf.h"
#include "svc_orvalis.h"
#include "uni_time.h"

namespace vexo_test
{

// thread_ is the last member declared, so the mutex, queue and flag it uses are constructed before
// it starts.
OrvalisAir::OrvalisAir() : thread_([this] { run(); })
{
    fake_wifi_set_send_hook([this](const u8 *f, u32 n) { send(f, n); });
}

OrvalisAir::~OrvalisAir()
{
    fake_wifi_set_send_hook({});
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void OrvalisAir::send(const u8 *frame, u32 len)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.emplace_back(frame, frame + len);
    }
    cv_.notify_all();
}

void OrvalisAir::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Checked before the queue is read, so stopping drops waiting frames.
        if (stop_) {
            return;
        }
        std::vector<u8> f = std::move(queue_.front());
        queue_.pop_front();
        // A receiver may answer by sending a frame, which comes back into send() and takes this
        // mutex; holding it here would deadlock.
        lock.unlock();
        // The type byte may come first or second: 80 00 gives 80, 00 40 gives 40.
        const u8 kind = f.size() > 1 ? (f[0] != 0 ? f[0] : f[1]) : 0;
        if (kind == 0x40) {
            if (mgnt_recv_cb cb = FakeWifi::instance().state().mgnt) {
                cb(f.data(), static_cast<u32>(f.size()));  // a probe request, to the server
            }
        } else {
            // Beacons and probe responses, heard by the client's sniffer.
            orvalis_recv_data_handle_cb(nullptr, f.data(), static_cast<u16>(f.size()), -45);
        }
        lock.lock();
    }
}

namespace
{

std::mutex g_finish_mu;
std::vector<OrvalisFinish> g_finishes;

}  // namespace

i32 orvalis_record_finish(const netcfg_cred_s *cred, u32 type)
{
    std::lock_guard<std::mutex> lock(g_finish_mu);
    g_finishes.push_back({*cred, type});
    return 0;
}

std::vector<OrvalisFinish> orvalis_finishes()
{
    std::lock_guard<std::mutex> lock(g_finish_mu);
    return g_finishes;
}

void orvalis_forget_finishes()
{
    std::lock_guard<std::mutex> lock(g_finish_mu);
    g_finishes.clear();
}

void orvalis_online_gateway(const char *router_ssid, const char *router_pass)
{
    gw_wsm_s wsm = {};
    // Starts from the stored record so that fields not set below keep their values.
    gw_cntl_copy_wsm(&wsm);
    wsm.nc_tp = GW_NC_TP_SMART_CLOSED;
    snprintf(wsm.ssid, sizeof(wsm.ssid), "%s", router_ssid);
    snprintf(wsm.passwd, sizeof(wsm.passwd), "%s", router_pass);
    gw_cntl_set_wsm(&wsm);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    gw_nw_status_set_override(2);
    gw_cntl_set_wsm_stat(2);
    uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
}

}  // namespace vexo_test
