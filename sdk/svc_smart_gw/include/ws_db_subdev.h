/* Records kept for the host: per-device group and scene lists and free
 * application records (under "appuser17-" and the host's key). */
#ifndef WS_DB_SUBDEV_H
#define WS_DB_SUBDEV_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define DEV_GRP_SCENE_MAX 64

typedef struct {
    char grp_id[DEV_GRP_SCENE_MAX][6];
    u8 grp_num;
} dev_grp_if_s;

typedef struct {
    char sid[4];
    char gid[6];
} dev_scene_entry_s;

typedef struct {
    dev_scene_entry_s scene[DEV_GRP_SCENE_MAX];
    u8 scene_num;
} dev_scene_if_s;

/* 0; -2 NULL argument, a device id above 25 characters or a count above
 * 64; -8 a stored list that is not a JSON array; -1 a stored list with more
 * than 64 entries, an id too long for its field or an entry of the wrong
 * kind; -17 a delete the store refused; else the store's code. */
VEXO_API i32 wd_dev_grp_if_write(const char *dev_id, const dev_grp_if_s *grp);
VEXO_API i32 wd_dev_grp_if_read(const char *dev_id, dev_grp_if_s *out);
VEXO_API i32 wd_dev_grp_if_delete(const char *dev_id);
VEXO_API i32 wd_dev_grp_delete_all(void);
VEXO_API i32 wd_dev_scene_if_write(const char *dev_id, const dev_scene_if_s *scene);
VEXO_API i32 wd_dev_scene_if_read(const char *dev_id, dev_scene_if_s *out);
VEXO_API i32 wd_dev_scene_if_delete(const char *dev_id);
VEXO_API i32 wd_dev_sce_delete_all(void);

/* key: at most 22 characters (-2 otherwise); write needs data and a length
 * above 0 (-2); read hands out a new buffer released with Free. */
VEXO_API i32 wd_app_user_if_write(const char *key, const void *data, i32 len);
VEXO_API i32 wd_app_user_if_read(const char *key, void **data, i32 *len);
VEXO_API i32 wd_app_user_if_del(const char *key);
VEXO_API i32 wd_app_user_if_del_all(void);

VEXO_EXTERN_C_END

#endif
