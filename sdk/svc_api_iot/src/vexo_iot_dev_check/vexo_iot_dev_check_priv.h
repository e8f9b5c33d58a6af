/* The reply checks of the mutual check's two cloud calls, apart from the
 * calls themselves. */
#pragma once

#include <cjson/cJSON.h>

#include "vexo_types.h"

/* 0 with the four values copied out; -2062 when a member is missing, not a
 * string or of the wrong length (then nothing is copied). */
i32 dev_check_config_reply_take(const cJSON *result, u8 hmac_random_a[32], u8 aes_random_b[32],
                                u8 hmac_random_b[32], u8 session_key[16]);
/* 0 with the three flags; -2062 as above. */
i32 dev_check_relation_reply_take(const cJSON *result, u8 *is_independent, u8 *is_sub, u8 *is_family);
