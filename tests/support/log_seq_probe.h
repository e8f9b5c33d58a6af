// The real sequenced-log recorder for suites whose code writes sequences:
// the working directory moves to a fresh directory (so "netcfg_log" and
// the sequence files land there) and, when asked, the recorder starts with
// a callback that keeps every uploaded line while the cloud counts as
// connected. Everything is undone when the probe goes.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

namespace vexo_test
{

class LogSeqProbe
{
   public:
    // start_recorder needs "cmmod".
    explicit LogSeqProbe(bool start_recorder = false);
    ~LogSeqProbe();
    LogSeqProbe(const LogSeqProbe &) = delete;
    LogSeqProbe &operator=(const LogSeqProbe &) = delete;

    std::vector<std::string> uploads() const;
    bool wait_uploads(size_t n, int timeout_ms = 10000) const;
    // The text of "netcfg_log" ("" when absent) and how often it holds text.
    std::string netcfg_log() const;
    int netcfg_count(const std::string &text) const;
    // Closes the open "netcfg" sequence so that its items reach the file.
    void close_netcfg() const;

   private:
    TempDir dir_;
    std::string old_cwd_;
    bool started_ = false;
};

}  // namespace vexo_test
