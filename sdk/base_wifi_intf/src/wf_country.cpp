/*
 * Maps a country string to its index in kCountries and passes that index to the radio. The match
 * is exact, so "JP" gives 2, while "jp", unknown text and null give 0, like "CN".
 */
#include "wf_country.h"

#include <string.h>

#include "vexo_hal.h"

namespace
{
// The index is what the radio takes.
constexpr const char *kCountries[] = {"CN", "US", "JP", "EU"};
}  // namespace

VEXO_API i32 wf_set_country_code(const char *country_code)
{
    return vexo_hal_wifi_set_country_code(static_cast<u32>(wf_get_country_code(country_code)));
}

VEXO_API i32 wf_get_country_code(const char *country_code)
{
    if (country_code == nullptr) {
        return 0;
    }
    for (i32 i = 0; i < static_cast<i32>(sizeof(kCountries) / sizeof(kCountries[0])); ++i) {
        if (strcmp(country_code, kCountries[i]) == 0) {
            return i;
        }
    }
    return 0;
}
