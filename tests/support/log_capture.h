// Collects the log manager's lines through an output term, so a test can
// look for an exact line or wait for one to appear.
#pragma once

#include <string>
#include <vector>

namespace vexo_test
{

class LogCapture
{
   public:
    // Adds the output term "test_capture" (the log manager must exist).
    LogCapture();
    // Removes the term.
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // The lines the calling thread logged: what one call wrote, whatever
    // the library's other threads log meanwhile.
    std::vector<std::string> lines_of_this_thread() const;
    // Lines holding text.
    int count(const std::string &text) const;
    // The first line matching the regular expression, or "".
    std::string find_regex(const std::string &pattern) const;
    // Polls until some line holds text; false after the deadline.
    bool wait_for(const std::string &text, int timeout_ms = 10000) const;
    void clear();
};

}  // namespace vexo_test
