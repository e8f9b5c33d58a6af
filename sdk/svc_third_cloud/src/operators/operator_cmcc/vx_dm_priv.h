// Inside the CMCC client, for the tests and the fuzz targets.
#pragma once

#include <stddef.h>

#include "vexo_coap_helper.h"
#include "vexo_types.h"

// The "666/0" block for these values, into buf (zeroed first); its length.
// An entry whose value cannot be encoded, whose encoded text exceeds the
// one-byte length or that would pass cap is left out (logged).
size_t dm_tlv_block(u8 *buf, size_t cap, const char *mac, const char *fw_ver, const char *platform,
                    const char *password);
// The Base64 text of the value encrypted under the password's key, Malloc'd
// (Free it); NULL on failure.
char *dm_aes_encode(const char *text, const char *password);
// The location stored from the last accepted registration.
void dm_location(char *out, size_t cap);
// The client's CoAP endpoint (NULL before the first start).
vx_coap_ctx_s *dm_coap_ctx();
// The register and re-registration failure counts.
u32 dm_register_failures();
u32 dm_reregister_failures();
// A register answer handled as the client handles it (the register's own
// failure count; no timer before the first start).
void dm_register_response(const coap_pdu_t *received);
// Whether any of the client's three timers is armed.
bool dm_timer_armed();
