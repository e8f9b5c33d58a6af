// The answer text of the direct connection, composed apart from the session
// so that its rules can be checked on their own.
#pragma once

#include "direct_connect_vexo.h"

// Writes region[2] token[8] env[4] and a NUL into out (zero bytes where a
// text is shorter); env NULL takes fallback_env. false, with out untouched,
// unless region has 2 and token 8 characters.
bool direct_connect_compose(const char *region, const char *token, const char *env, const char *fallback_env,
                            char out[DIRECT_CONNECT_RESULT_LEN + 1]);
