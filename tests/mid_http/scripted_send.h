// A network table over the installed one whose next sends follow a script:
// fail with try-again, send only part, or go through. Installed for the
// scope of the object.
#pragma once

#include <cerrno>
#include <climits>
#include <deque>

#include "platform_tables.h"
#include "vexo_hal.h"

namespace vexo_test
{

class ScriptedSend
{
   public:
    static constexpr i32 kForward = INT_MIN;  // this send goes through whole
    static constexpr i32 kTryAgain = -1;      // fails with EAGAIN, nothing sent
    // Any other value n >= 0 sends only the first n bytes.

    explicit ScriptedSend(std::deque<i32> script)
    {
        orig_ = static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
        table_ = *orig_;
        table_.send = send;
        script_ = std::move(script);
        install_table(INTF_NETWORK, &table_);
    }
    ~ScriptedSend() { install_table(INTF_NETWORK, orig_); }
    ScriptedSend(const ScriptedSend &) = delete;
    ScriptedSend &operator=(const ScriptedSend &) = delete;

   private:
    static i32 send(i32 fd, const void *buf, u32 n)
    {
        i32 step = kForward;
        if (!script_.empty()) {
            step = script_.front();
            script_.pop_front();
        }
        if (step == kTryAgain) {
            errno = EAGAIN;
            return -1;
        }
        if (step >= 0 && static_cast<u32>(step) < n) {
            n = static_cast<u32>(step);
        }
        return orig_->send(fd, buf, n);
    }

    static inline const os_network_intf_s *orig_ = nullptr;
    static inline os_network_intf_s table_{};
    static inline std::deque<i32> script_;
};

}  // namespace vexo_test
