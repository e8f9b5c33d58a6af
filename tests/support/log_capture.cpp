#include "log_capture.h"

#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "uni_log.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

std::mutex g_mu;
// Each line with the thread that logged it: the log manager writes its
// outputs on the caller's thread.
std::vector<std::pair<std::thread::id, std::string>> g_lines;

// Runs under the log manager's lock: it only stores.
void capture(const char *line)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(std::this_thread::get_id(), line);
}

// The stored lines that pass keep, in order.
template <typename Keep>
std::vector<std::string> lines_where(Keep keep)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> out;
    for (const auto &l : g_lines) {
        if (keep(l.first)) {
            out.push_back(l.second);
        }
    }
    return out;
}

}  // namespace

LogCapture::LogCapture()
{
    clear();
    AddOutputTerm("test_capture", capture);
}

LogCapture::~LogCapture()
{
    DelOutputTerm("test_capture");
}

std::vector<std::string> LogCapture::lines() const
{
    return lines_where([](std::thread::id) { return true; });
}

std::vector<std::string> LogCapture::lines_of_this_thread() const
{
    const std::thread::id self = std::this_thread::get_id();
    return lines_where([self](std::thread::id id) { return id == self; });
}

int LogCapture::count(const std::string &text) const
{
    int n = 0;
    for (const std::string &line : lines()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::string LogCapture::find_regex(const std::string &pattern) const
{
    const std::regex re(pattern);
    for (const std::string &line : lines()) {
        if (std::regex_search(line, re)) {
            return line;
        }
    }
    return std::string();
}

bool LogCapture::wait_for(const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return count(text) > 0; }, timeout_ms);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
}

}  // namespace vexo_test
