#include "log_capture.h"

#include <mutex>
#include <regex>

#include "uni_log.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

std::mutex g_mu;
std::vector<std::string> g_lines;

// Runs under the log manager's lock: it only stores.
void capture(const char *line)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(line);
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
    std::lock_guard<std::mutex> lock(g_mu);
    return g_lines;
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
