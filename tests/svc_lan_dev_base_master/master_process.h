// The master of the suite: a second library process started in the
// second namespace of the pair, driven over its stdin; the lines it reports
// are collected as they come.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace master_test
{

// Remembers the calling thread's network namespace (call it inside the
// second namespace); false when it cannot be opened.
bool keep_master_namespace();

class MasterProcess
{
   public:
    // args: the master's argv after the program name.
    explicit MasterProcess(const std::vector<std::string> &args);
    ~MasterProcess();
    MasterProcess(const MasterProcess &) = delete;
    MasterProcess &operator=(const MasterProcess &) = delete;

    // A command's result, or -1000 when the master did not answer.
    int cmd(const std::string &c);
    std::vector<std::string> lines() const;
    int count(const std::string &line) const;
    bool wait_line(const std::string &line, int timeout_ms = 20000) const;
    // The reported lines that start with prefix, in order.
    std::vector<std::string> with(const std::string &prefix) const;

   private:
    void read_lines();

    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    int from_ = -1;
    int n_ = 0;
    std::thread reader_;
    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace master_test
