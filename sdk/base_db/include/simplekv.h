/* The encrypted file key-value store under the key-value front: one data
 * file of text keys (at most 32 characters) and AES-128 encrypted values in
 * a storage directory, with a delayed backup copy and a key file. Only the
 * front (kvs.h) calls it inside the library; every operation but the free
 * runs under the store's lock. */
#ifndef SIMPLEKV_H
#define SIMPLEKV_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Opens the store in dir (joined to the file names as it stands, so it ends
 * with "/"). key (16 bytes) serves only for data files older than key
 * files. 0 (also when open already); -8 key missing or not 16 bytes; -1
 * directory too long; -2 -4 no memory; -3 the data file cannot be opened
 * (or the store's files cannot be created); -5 a fresh store cannot be
 * written; -6 the backup timer; -7 the store lock; -9 the key file is
 * damaged, or the data does not decrypt under the store's key, while data
 * exists; -10 a new key file cannot be written. */
VEXO_API i32 simplekv_init(const char *dir, const u8 *key, u32 key_len);
/* Closes the store; 0 also when it was not open. */
VEXO_API i32 simplekv_deinit(void);

/* 0; -1 key or value missing; -2 key too long, empty value, or a value too
 * long for the store (more than 65519 bytes); -3 not open or no memory;
 * -100 all 512 record places in use; -7 the change could not be written
 * and was undone (the stored value is unchanged). */
VEXO_API i32 simplekv_write(const char *key, const u8 *value, u32 len);
/* *value gets a new buffer (plain value, padding, NUL) for
 * simplekv_free_data, *len the plain length. 0; -1 an argument missing; -2
 * not open or key too long; -3 no such key; -4 no memory; -5 short read;
 * -6 the stored bytes are damaged. On -3 to -6 *value is NULL, *len 0. */
VEXO_API i32 simplekv_read(const char *key, u8 **value, u32 *len);
/* The index-th key starting with prefix (letter case ignored; 0 and 1 both
 * the first); the index grows by one on success. Results as the read. */
VEXO_API i32 simplekv_fuzz_read(const char *prefix, u32 *index, u8 **value, u32 *len);
/* 0 also when the key is absent; -1 key missing or too long; -2 not open or
 * the change could not be written (nothing changed). */
VEXO_API i32 simplekv_delete(const char *key);
VEXO_API i32 simplekv_fuzz_delete(const char *prefix);
/* Empties the store. 0; -1 not open; -2 the change could not be written. */
VEXO_API i32 simplekv_format(void);
/* Removes the backup and the data file; the store is unusable until it is
 * closed and opened again. 0; -1 not open, or a file cannot be removed. */
VEXO_API i32 simplekv_factory(void);
/* Logs the header and the record table (keys, never values). */
VEXO_API i32 simplekv_show_status(void);
/* 0; -1 for none. */
VEXO_API i32 simplekv_free_data(u8 *data);

VEXO_EXTERN_C_END

#endif
