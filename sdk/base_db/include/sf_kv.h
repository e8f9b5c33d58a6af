/* The flash key-value store: small encrypted values under short names,
 * kept directly on raw flash for factory data. The store core works on an
 * open handle over a caller's flash operations; the sf_app_* functions keep
 * the library's one store on the platform's storage table (kind 12).
 *
 * No call takes a lock: the caller serialises every call on a handle, and
 * the host serialises the simple_flash_app_* and sf_app_* calls. */
#ifndef SF_KV_H
#define SF_KV_H

#include "vexo_os_intf.h" /* names flash_storage_desc_s */

VEXO_EXTERN_C_BEGIN

/* The platform's description of the store's flash, returned by the storage
 * table's get_storage_desc and owned by the platform (the typedef is in
 * vexo_os_intf.h). */
struct flash_storage_desc_s {
    u32 start_addr;    /* data area start, a multiple of block_sz */
    u32 flash_sz;      /* data area size in bytes */
    u32 block_sz;      /* erase block size in bytes */
    u32 swap_start_addr;
    u32 swap_flash_sz;
    u32 key_restore_addr; /* one block holding the key salt */
};

/* ---- store core -------------------------------------------------------- */

#define SF_NAME_MAX_LEN 32u      /* characters, without the NUL */
#define SF_KEY_LEN 16u           /* caller key, key-block key, data key */
#define SF_INDEX_CACHE_MAX 32u   /* in-memory index records */

/* Results of the core functions. Flash and AES results other than 0 are
 * passed through unchanged. */
typedef enum {
    SF_OK = 0,
    SF_ERR_PARAM = 1,          /* missing argument, small buffer, range past block or area */
    SF_ERR_NOMEM = 2,
    SF_ERR_CONFIG = 3,         /* name too long, bad configuration, extents do not fit, no free page */
    SF_ERR_NOT_FOUND = 4,
    SF_ERR_NO_SPACE = 5,       /* not enough free pages */
    SF_ERR_BLOCK_INVALID = 6,  /* magic, block number or checksum */
    SF_ERR_VALUE_CRC = 7,
    SF_ERR_INDEX = 8,          /* an index record that does not fit its page or its geometry */
    SF_ERR_IMAGE = 9,          /* a block image refused before writing */
    SF_ERR_SALT = 10,          /* the key salt was neither read nor created */
} sf_result_e;

typedef i32 (*sf_flash_read_cb)(u32 addr, u8 *buf, u32 len);
typedef i32 (*sf_flash_write_cb)(u32 addr, const u8 *buf, u32 len);
typedef i32 (*sf_flash_erase_cb)(u32 addr, u32 len);
typedef u32 (*sf_checksum_cb)(const u8 *data, u16 len);

/* The store's configuration, copied into the handle at opening. */
typedef struct {
    u32 start_addr;
    u32 flash_sz;
    u32 block_sz;
    u32 swap_start_addr;
    u32 swap_flash_sz;
    u32 key_restore_addr;
    sf_flash_read_cb read;
    sf_flash_write_cb write;
    sf_flash_erase_cb erase; /* erases the block that starts at the address */
    sf_checksum_cb crc;      /* NULL: byte sum (sum32) */
    u8 sf_key[SF_KEY_LEN];   /* the caller's key; the data key once open */
    u8 key_block_key[SF_KEY_LEN];
} sf_flash_cfg_s;

/* One run of value pages inside one block, first and last page inclusive. */
typedef struct {
    u16 block;
    u8 start_page;
    u8 end_page;
} sf_data_elem_s;

/* An index record held in memory (defined by the store). */
typedef struct sf_index_s sf_index_s;

/* The open store. Everything here but the configuration is rebuilt from
 * flash at every opening. The page map length and the element count are 32
 * bits wide: an area of 65535 blocks of 256 pages needs a 2 MiB map and can
 * hold more than 65535 names. */
typedef struct {
    sf_flash_cfg_s cfg;
    u16 page_sz;
    u16 block_pages;
    u16 block_cnt;
    u16 swap_cnt;
    u16 swap_next;    /* slot of the next block backup */
    u32 total_pages;
    u32 free_pages;
    u32 alloc_cursor; /* page number where the next allocation scan starts */
    u32 page_map_len; /* bytes */
    u8 *page_map;     /* bit n of the map: page n is taken */
    u32 element_cnt;  /* names stored */
    sf_index_s *index_cache[SF_INDEX_CACHE_MAX];
    u8 cache_cnt;
    u8 cache_replace;
} sf_flash_hand_s;

/* Makes sure the key block verifies under the key-block key, creating a new
 * salt when it does not. Used before a factory opening only. */
VEXO_API i32 sf_flash_encrypt_key(const sf_flash_cfg_s *cfg);
/* Opens the store; format 1 replaces blocks that are not valid with empty
 * ones, format 0 fails on them (6). */
VEXO_API i32 create_flash_hand_and_init(sf_flash_hand_s **hand, const sf_flash_cfg_s *cfg, u8 format);
VEXO_API void delete_flash_hand(sf_flash_hand_s *hand);

/* A value comes back in a new buffer of length + 1 bytes (value, then NUL)
 * that the caller releases with Free; length may be NULL. */
VEXO_API i32 sf_read(sf_flash_hand_s *hand, const char *name, u8 **value, u32 *length);
/* The first name beginning with prefix at or after *cursor (a page number;
 * start with 0); the cursor then points past it. 4 when none is left. */
VEXO_API i32 sf_fuzzy_read(sf_flash_hand_s *hand, const char *prefix, u32 *cursor, u8 **value,
                           u32 *length);
VEXO_API i32 sf_write(sf_flash_hand_s *hand, const char *name, const u8 *data, u32 length);
VEXO_API i32 sf_delete(sf_flash_hand_s *hand, const char *name);
/* Deletes every name beginning with prefix; a failure does not stop the
 * scan, the first one is returned at its end. */
VEXO_API i32 sf_fuzzy_delete(sf_flash_hand_s *hand, const char *prefix);
/* Empties the store; the handle then describes an empty store. */
VEXO_API i32 sf_format(sf_flash_hand_s *hand);

/* ---- the library's store on the platform's storage table -------------- */

/* 0 opened or already open; -2 key missing or key_len not 16; -1 otherwise.
 * The factory opening creates the key block and formats unusable blocks. */
VEXO_API i32 simple_flash_app_factory_init(const u8 *key, int key_len);
VEXO_API i32 simple_flash_app_init(const u8 *key, int key_len);
VEXO_API void simple_flash_app_uninit(void);

/* 0; -7424 not enough free pages; -1 otherwise. */
VEXO_API i32 sf_app_write(const char *name, const u8 *data, u32 length);
/* 0 with a new buffer (value and a NUL; release with Free); -6 not found; -1. */
VEXO_API i32 sf_app_read(const char *name, u8 **value, u32 *length);
/* 0 and the cursor past the found name; -6 no further name; -1. */
VEXO_API i32 sf_app_fuzzy_read(const char *prefix, u32 *cursor, u8 **value, u32 *length);
/* 0, also for a name that is absent; -1. */
VEXO_API i32 sf_app_delete(const char *name);
VEXO_API i32 sf_app_fuzzy_delete(const char *prefix);
VEXO_API i32 sf_app_format(void);

VEXO_EXTERN_C_END

#endif
