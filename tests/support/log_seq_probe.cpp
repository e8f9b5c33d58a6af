/*
 * Sends the recorder's output to two places a test can read: uploaded lines go through a callback
 * into a list shared by the whole process, while its files land in the probe's temporary
 * directory. The constructor clears that list and changes the working directory, so only one probe
 * should exist at a time. Upload readers copy the list under the mutex; the "netcfg_log" readers
 * open the file again on each call.
 */
#include "log_seq_probe.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "file_text.h"
#include "gw_intf.h"
#include "log_seq.h"
#include "log_seq_priv.h"
#include "wait_until.h"

namespace vexo_test
{

namespace
{

std::mutex g_mu;
std::vector<std::string> g_lines;

i32 keep(const char *text)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(text);
    return 0;
}

}  // namespace

LogSeqProbe::LogSeqProbe(bool start_recorder)
{
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_lines.clear();
    }
    vexo::log_seq::release_for_test();
    if (start_recorder) {
        started_ = log_seq_init((dir_.path() + "/").c_str(), keep) == 0;
        gw_nw_status_set_override(GW_NW_CLOUD);
    }
}

LogSeqProbe::~LogSeqProbe()
{
    vexo::log_seq::release_for_test();
    if (started_) {
        gw_nw_status_set_override(-1);
    }
    // dir_ is destroyed only after this body, so the process has left the directory by then.
    std::filesystem::current_path(old_cwd_);
}

std::vector<std::string> LogSeqProbe::uploads() const
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_lines;
}

bool LogSeqProbe::wait_uploads(size_t n, int timeout_ms) const
{
    return wait_until([&] { return uploads().size() >= n; }, timeout_ms);
}

std::string LogSeqProbe::netcfg_log() const
{
    return file_text(dir_.join("netcfg_log"));
}

int LogSeqProbe::netcfg_count(const std::string &text) const
{
    const std::string all = netcfg_log();
    int n = 0;
    // Stepping by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
        ++n;
    }
    return n;
}

void LogSeqProbe::close_netcfg() const
{
    (void)log_seq_insert_error_log("netcfg", 0, LOG_SEQ_TYPE_NONE, 0);
}

}  // namespace vexo_test
