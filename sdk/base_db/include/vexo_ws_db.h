/* The typed-record layer over the key-value store: records described by
 * arrays of typed fields, stored as one JSON object text per key; a raw
 * front that forwards to the kvs_* functions; the opening of the store;
 * and a few named records kept for the host. */
#ifndef VEXO_WS_DB_H
#define VEXO_WS_DB_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* The type of one field, and the variable its value points at. */
typedef enum {
    WD_FT_INT8 = 0,   /* 1 byte, JSON number -128..127 */
    WD_FT_UINT8 = 1,  /* 1 byte, 0..255 */
    WD_FT_INT16 = 2,  /* 2 bytes, -32768..32767 */
    WD_FT_UINT16 = 3, /* 2 bytes, 0..65535 */
    WD_FT_INT32 = 4,  /* 4 bytes */
    WD_FT_BOOL = 5,   /* an i32: true when not 0 */
    WD_FT_TEXT = 6,   /* a char buffer of len bytes holding a NUL-terminated text; null when empty */
    WD_FT_BYTES = 7,  /* len bytes written as base64; on restore len is the buffer's size */
} wd_field_type_e;

typedef struct {
    const char *name; /* JSON member name; not copied */
    u8 type;          /* a wd_field_type_e */
    void *value;      /* the service's variable */
    u16 len;          /* width (types 0-5), buffer size (6), byte count (7) */
} wd_utils_field_s;

/* Renders the fields as {"name":value,... } into a new buffer for
 * wd_utils_free_outbuf; texts are JSON-escaped. 0; -3 no memory; -1 a field
 * type outside 0-7. */
VEXO_API i32 wd_utils_serialize(const wd_utils_field_s *fields, u32 count, char **out, i32 *out_len);
VEXO_API i32 wd_utils_free_outbuf(char *out);
/* Fills the fields from a record text; a missing member clears its
 * variable. 0; -8 not JSON; -9 a member of the wrong JSON type; -1 a value
 * out of range or too long, or a type outside 0-7. */
VEXO_API i32 wd_utils_deserialize(const char *text, wd_utils_field_s *fields, u32 count);
/* 0; -2 missing key or fields or count 0; the rendering's or kvs_write's
 * result. */
VEXO_API i32 wd_utils_serialize_save(const char *key, const wd_utils_field_s *fields, u32 count);
/* 0; -2 as above; -6 no such record; -18 any other store failure; else the
 * parsing's result. */
VEXO_API i32 wd_utils_serialize_restore(const char *key, wd_utils_field_s *fields, u32 count);

/* Opens the store in path (which ends with "/") and publishes "db.init".
 * key: 16 bytes, or NULL for the built-in key (used only by data files
 * older than key files). 0; -2 NULL path; else kvs_init's result. */
VEXO_API i32 ws_db_init(const char *path, const u8 *key);
VEXO_API i32 ws_db_uninit(void);

/* The raw front: kvs_* unchanged. */
VEXO_API i32 wd_common_write(const char *key, const u8 *data, i32 len);
VEXO_API i32 wd_common_read(const char *key, u8 **data, u32 *len);
VEXO_API i32 wd_common_fuzzy_read(const char *prefix, u32 *index, u8 **data, u32 *len);
VEXO_API i32 wd_common_free_data(u8 *data);
VEXO_API i32 wd_common_delete(const char *key);
VEXO_API i32 wd_common_fuzzy_delete(const char *prefix);

/* Host blobs under "user_param_key" and "vexo_ffs_keys". Writes: -2 for no
 * data or length 0; reads: -2 for a missing out pointer; else the store's
 * result. Release read buffers with wd_common_free_data. */
VEXO_API i32 wd_user_param_write(const u8 *data, i32 len);
VEXO_API i32 wd_user_param_read(u8 **data, u32 *len);
VEXO_API i32 ws_db_ffs_keys_write(const u8 *data, i32 len);
VEXO_API i32 ws_db_ffs_keys_read(u8 **data, u32 *len);

/* A 16-byte key per device identifier (at most 23 characters), stored as
 * {"key":"<32 hex digits>"} under "encrypt-<identifier>". Write: 0; -2 NULL
 * argument or identifier too long; -3; else kvs_write's result. Read: 0; -2;
 * the store's result; -8 malformed record. Delete: 0 (also when absent); -2;
 * -17 the store failed. */
VEXO_API i32 wd_encrypt_if_write(const char *id, const u8 *key);
VEXO_API i32 wd_encrypt_if_read(const char *id, u8 *key);
VEXO_API i32 wd_encrypt_if_delete(const char *id);
/* Deletes every key beginning with "encrypt", letter case ignored. */
VEXO_API i32 wd_encrypt_delete_all(void);

VEXO_EXTERN_C_END

#endif
