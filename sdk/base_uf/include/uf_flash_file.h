/* The flash file system on raw NOR flash areas: a directory of named files in
 * one sector (the manage block), a copy of it in a second sector written
 * before every rewrite (the swap block), and file contents in whole data
 * sectors that are never rewritten in place by an ordinary write.
 *
 * These are the core functions. They take the mounted state explicitly and
 * return small positive codes (uf_ret_e) or whatever a flash function
 * returned. There is no lock: the host serialises every call on one file
 * system, and a file must not be written through two handles or deleted
 * while open. */
#ifndef UF_FLASH_FILE_H
#define UF_FLASH_FILE_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

#define UF_AREA_MAX 3
#define UF_FILE_NAME_MAX 32
#define UF_FILE_SECTOR_MAX 32
#define UF_BLOCK_MAGIC 0x98764321u

/* Results of the core. Several meanings share a value. */
typedef i32 uf_ret_e;
enum {
    UF_OK = 0,
    UF_ERR_PARAM = 1,         /* missing argument, bad mode, long name, bad sector id */
    UF_ERR_NO_MEM = 2,        /* no memory ... */
    UF_ERR_MODE = 2,          /* ... or the open mode forbids the operation */
    UF_ERR_FLASH = 3,         /* sector in no area, no free sector, failed mount, refused access */
    UF_ERR_BAD_BLOCK = 4,     /* a manage or swap block that fails validation */
    UF_ERR_NOT_EXIST = 8,     /* r / r+ on a missing file */
    UF_ERR_EXIST = 9,         /* x / x+ on an existing file */
    UF_ERR_DIR_FULL = 10,     /* no room for another directory entry */
    UF_ERR_FILE_TOO_BIG = 11, /* the file would need more than 32 sectors */
    UF_ERR_NO_SPACE = 12,     /* not enough free sectors for a direct append */
    UF_ERR_NOT_FOUND = 13,    /* no file of that name */
};

/* Open-mode codes; the file API's mode texts are given beside them. */
typedef u8 uf_file_mode_e;
enum {
    UF_MODE_W = 0,      /* "w"  */
    UF_MODE_W_PLUS = 1, /* "w+" */
    UF_MODE_R = 2,      /* "r"  */
    UF_MODE_R_PLUS = 3, /* "r+" */
    UF_MODE_A = 4,      /* "a"  */
    UF_MODE_A_PLUS = 5, /* "a+" */
    UF_MODE_X = 6,      /* "x"  */
    UF_MODE_X_PLUS = 7, /* "x+" */
};

typedef struct {
    u32 start_addr;
    u32 size;
} uf_area_s;

/* The platform's description of the areas set aside for the file system
 * (storage-table slot get_uf_desc). Owned by the platform, which must return
 * the same one on every call. */
struct uf_area_desc_s {
    u32 sector_size;
    u32 area_cnt;
    uf_area_s area[UF_AREA_MAX];
};

/* Flash functions: absolute address, 0 on success; anything else is handed
 * back by the core as it came. Erase is called for one whole sector at its
 * start. */
typedef i32 (*uf_flash_read_fn)(u32 addr, u8 *dst, u32 len);
typedef i32 (*uf_flash_write_fn)(u32 addr, const u8 *src, u32 len);
typedef i32 (*uf_flash_erase_fn)(u32 addr, u32 len);
typedef u32 (*uf_checksum_fn)(const u8 *data, u16 len);

/* What uf_init is given. A NULL checksum means the byte sum modulo 2^32. */
typedef struct {
    u32 sector_size;
    uf_flash_read_fn read;
    uf_flash_write_fn write;
    uf_flash_erase_fn erase;
    uf_checksum_fn checksum;
    u16 area_cnt; /* 1 to 3 */
    uf_area_s area[UF_AREA_MAX];
} uf_flash_cfg_s;

/* A directory entry: 100 bytes, stored big-endian on flash. The name is
 * NUL-padded; a 32-character name has no terminator. Sector id j holds bytes
 * j*S .. j*S+S-1 of the file; only the first ceil(size / S) are meaningful. */
typedef struct {
    char name[UF_FILE_NAME_MAX];
    u32 size;
    u16 sect_ids[UF_FILE_SECTOR_MAX];
} uf_file_info_s;

/* A mounted file system. The bitmap, free count and allocation hint exist
 * only in memory and are rebuilt from the directory by every mount. */
typedef struct {
    uf_flash_cfg_s cfg;
    u16 total_sectors;
    u16 free_sectors;
    u16 bitmap_len;
    u8 *bitmap; /* bit k % 8 of byte k / 8 set when sector k is in use */
    u16 alloc_hint;
    u16 next_swap;
    u16 manage_first;
    u16 manage_last;
    u16 swap_first;
    u16 swap_last;
    u16 data_first;
    u16 data_last;
} uf_fs_s;

/* An open file: its entry as opened and as this handle has changed it. */
typedef struct {
    uf_file_mode_e mode;
    u32 pos;
    uf_file_info_s info;
} uf_file_s;

VEXO_API i32 uf_init(uf_fs_s **fs, const uf_flash_cfg_s *cfg);
VEXO_API void uf_uninit(uf_fs_s **fs);
VEXO_API i32 uf_open(uf_fs_s *fs, const char *name, u8 mode, uf_file_s **file);
/* Writes nothing: every write has already updated the directory. */
VEXO_API void uf_close(uf_file_s **file);
/* Reads at the position through whole-sector reads; *read_len is what was
 * read (0 at the end of the file). */
VEXO_API i32 uf_read(uf_fs_s *fs, uf_file_s *file, u8 *buf, u32 len, u32 *read_len);
/* The same, reading only the needed bytes of each data sector. */
VEXO_API i32 uf_data_area_read(uf_fs_s *fs, uf_file_s *file, u8 *buf, u32 len, u32 *read_len);
/* Copy-on-write write at the position; the file then ends after the written
 * bytes. */
VEXO_API i32 uf_write(uf_fs_s *fs, uf_file_s *file, const u8 *data, u32 len, u32 *written);
/* Append at the end, programming the erased tail of the last sector in
 * place; needs flash that accepts programming erased bytes again. */
VEXO_API i32 uf_data_area_write_direct(uf_fs_s *fs, uf_file_s *file, const u8 *data, u32 len, u32 *written);
VEXO_API i32 uf_delete(uf_fs_s *fs, const char *name);
VEXO_API i32 uf_get_size(uf_fs_s *fs, const char *name, u32 *size);

VEXO_EXTERN_C_END

#endif
