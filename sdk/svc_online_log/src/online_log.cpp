#include "online_log.h"

#include <atomic>

#include "call_count.h"
#include "uni_log.h"

namespace
{
std::atomic<online_log_init_observer> observer{nullptr};
}  // namespace

VEXO_API i32 online_log_init(const char *sys_env, const char *log_seq_path)
{
    if (auto fn = observer.load(std::memory_order_acquire)) {
        fn(sys_env, log_seq_path);
    }
    return 0;
}

VEXO_API void online_log_set_init_observer(online_log_init_observer obs)
{
    observer.store(obs, std::memory_order_release);
}

namespace
{
vexo::CallCount actives;
}  // namespace

VEXO_API i32 online_log_active(void)
{
    return actives.called();
}

VEXO_API u32 online_log_active_count(void)
{
    return actives.count();
}

VEXO_API i32 online_log_upload_runstat(const char *text)
{
    if (text == nullptr || text[0] == '\0') {
        PR_ERR("runstat log invalid");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("runstat_topic topic is NULL");
    return OPRT_COM_ERROR;
}
