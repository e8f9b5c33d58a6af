/* Cloud-assisted mutual check of two devices of the maker (assisted
 * pairing). The client makes a challenge RA under its auth key; the server
 * has the cloud verify it ("vexo.device.fa.config.get") and relays the
 * cloud's answer; the client checks it and both end with one 16-byte session
 * key, while the server never learns the client's auth key. A second call
 * ("vexo.device.fa.relation.get") tells whether a peer is of the same family.
 *
 * Only the first 16 bytes of the auth key are used (HMAC-SHA256 key and
 * AES-128 key). No value of these functions is ever logged: only result
 * codes and names of missing reply members.
 *
 * Results: 0; -2 argument missing or zero; -1 a crypto step failed; -3 no
 * memory; -5 the cloud call failed or returned nothing; -2062 a reply member
 * missing, not a string or of the wrong length. */
#ifndef VEXO_IOT_DEV_CHECK_H
#define VEXO_IOT_DEV_CHECK_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define VEXO_DEV_CHECK_RA_LEN 16
#define VEXO_DEV_CHECK_VAL_LEN 32
#define VEXO_DEV_CHECK_SKEY_LEN 16
#define VEXO_DEV_CHECK_REPLY_ERR (-2062)

/* ---- client side ---------------------------------------------------------- */
VEXO_API i32 vexo_dev_gen_ra_check(u8 ra_out[16], u8 enc_ra_out[32], u8 ra_uuid_hmac_out[32],
                                   u8 ra_hmac_out[32]);
/* HMAC-SHA256(key[0..16), ra followed by uuid); a uuid of at most 48 bytes. */
VEXO_API i32 vexo_ra_uuid_hmac_calc(const u8 *key, const u8 *ra, const char *uuid, u32 uuid_len, u8 out[32]);
VEXO_API i32 vexo_dev_gen_uuid_hmac(u8 out[32]);
VEXO_API i32 vexo_dev_rarb_session_key_calc(const u8 *auth_key, const u8 aes_random_b[32], const u8 ra[16],
                                            u8 rb_hmac_out[32], u8 session_key_out[16]);

/* ---- server side ---------------------------------------------------------- */
VEXO_API i32 vexo_dev_http_ra_check_exchange(const char *uuid, const u8 *enc_ra, u32 enc_ra_len,
                                             const u8 *ra_uuid_hmac, u32 hmac_len, u8 hmac_random_a_out[32],
                                             u8 aes_random_b_out[32], u8 hmac_random_b_out[32],
                                             u8 session_key_out[16]);
VEXO_API i32 _vexo_dev_http_ra_check_post(const char *uuid, const u8 *enc_ra, u32 enc_len, const u8 *hmac,
                                          u32 hmac_len, cJSON **result_out);
VEXO_API i32 __vexo_dev_http_ra_check_pkt_post(const char *uuid, const char *enc_ra_hex, const char *hmac_hex,
                                               cJSON **result_out);
VEXO_API i32 vexo_dev_http_relation_exchange(const char *uuid, const u8 *uuid_hmac, u32 len,
                                             u8 *is_independent_out, u8 *is_sub_out, u8 *is_family_out);
VEXO_API i32 __vexo_dev_http_relation_check_pkt_post(const char *uuid, const char *uuid_hmac_hex,
                                                     cJSON **result_out);
/* 1 when json has the member name as a string of exactly len characters. */
VEXO_API i32 vexo_encrypt_authkey_obj_check(const cJSON *json, const char *name, u32 len);

VEXO_EXTERN_C_END

#endif
