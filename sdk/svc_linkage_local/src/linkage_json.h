// JSON reading shared by the condition and action parsers.
#pragma once

#include <cjson/cJSON.h>

// The item's text, or NULL when it is missing or not a text.
inline const char *text_of(const cJSON *item)
{
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}
