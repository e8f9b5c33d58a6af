#include "wf_country.h"

#include <string.h>

#include "lazy_mutex.h"
#include "vexo_guard.h"

namespace
{
char country[8];
std::atomic<mutex_handle> mu{nullptr};
}  // namespace

VEXO_API i32 wf_set_country_code(const char *country_code)
{
    if (country_code == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard lock(vexo::lazy_mutex(mu));
    strncpy(country, country_code, sizeof(country) - 1);
    country[sizeof(country) - 1] = '\0';
    return 0;
}

VEXO_API i32 wf_get_country_code(const char *country_code)
{
    constexpr const char *kCodes[] = {"CN", "US", "JP", "EU"};
    if (country_code == nullptr) {
        return 0;
    }
    for (i32 i = 0; i < 4; ++i) {
        if (strcmp(country_code, kCodes[i]) == 0) {
            return i;
        }
    }
    return 0;
}
