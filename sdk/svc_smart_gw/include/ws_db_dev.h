/* Stored records of the devices the gateway serves: one description per
 * bound device under "ddi-" and its id, and the schema text of every
 * product met under the schema id, with a version note under the schema id
 * and "_ver". */
#ifndef WS_DB_DEV_H
#define WS_DB_DEV_H

#include "vexo_types.h"
#include "ws_db_gw.h"

VEXO_EXTERN_C_BEGIN

typedef struct {
    char id[26];
    char sw_ver[11];
    char s_id[17];
    char pk[17];
    char fk[17];
    i32 oem; /* bool */
    i32 uddd;
    i32 uddd2;
    u8 tp;
    u8 sub_tp;
    char uuid[26];
    i32 abi;
    i32 bind; /* bool: the cloud confirmed the binding */
    i32 sync; /* bool: changes still to be pushed */
    u8 attr_num;
    gw_attr_s attr[GW_ATTR_NUM_MAX];
    /* Memory only, never stored under "ddi-": the schema refresh's marks,
     * 0 at start. */
    u8 schema_polled;  /* this get pass has queried or skipped the schema */
    u8 schema_sync;    /* the version record asks for a confirmation */
    char schema_ver[17];
} dev_desc_if_s;

typedef i32 (*wd_dev_trave_cb)(dev_desc_if_s *dev, void *data);

/* Descriptions. 0; -2 NULL argument or an id longer than 25 characters;
 * -1 a stored attribute count above 4; else the store's or the record
 * layer's code (-6 none). */
VEXO_API i32 wd_dev_if_write(const dev_desc_if_s *dev);
/* The index-th description (1 the first) in store order; the index moves
 * on by one on success. */
VEXO_API i32 wd_dev_if_read(i32 *index, dev_desc_if_s *out);
/* -17 when the store cannot delete. */
VEXO_API i32 wd_dev_if_delete(const char *dev_id);
VEXO_API i32 wd_dev_if_delete_all(void);
/* Calls cb once per stored description, up to the sub-device maximum; the
 * callback may rewrite or delete descriptions. A non-zero callback result
 * stops the walk. 0; -2; -3; or the error that ended the listing. */
VEXO_API i32 wd_dev_if_traversal_all(wd_dev_trave_cb cb, void *data);

/* Schemas. The schema id has at most 28 characters. Reads hand out a new
 * text that the caller releases with Free. Write: 0, -2, or the store's
 * code (-7424 with the old schema and note kept); read: -17 when absent or
 * unreadable; delete: -17 when the store cannot delete. */
VEXO_API i32 wd_dev_schema_write(const char *schema_id, const char *text);
VEXO_API i32 wd_dev_schema_read(const char *schema_id, char **text);
VEXO_API i32 wd_dev_schema_delete(const char *schema_id);
/* Version note: write -17 on failure; read -6 when there is none. */
VEXO_API i32 wd_dev_schema_write_ver(const char *schema_id, const char *json);
VEXO_API i32 wd_dev_schema_read_ver(const char *schema_id, char **json);
/* The schema writer's answer to a full store. */
VEXO_API i32 wd_dev_delete_and_write_again(const char *key, const void *data, i32 len);

VEXO_EXTERN_C_END

#endif
