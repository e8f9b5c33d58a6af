/* Device user flags: host settings that change how the library behaves
 * during an upgrade and at activation. */
#ifndef VEXO_DEVOS_H
#define VEXO_DEVOS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_DEVOS_NO_MEMORY (-7168)

typedef struct {
    u32 ignore_upgrade; /* any non-zero value counts as set */
    u32 udf_active;     /* 1 once a user-defined activation API is set */
    const char *active_api;
    const char *active_ver;
} devos_s;

/* While set, cloud messages and LAN DP commands are processed during a
 * gateway firmware upgrade. 0, -7168. */
VEXO_API i32 devos_set_udf_ignore_upgrade(i32 flag);
/* The stored flag; 0 when never set. */
VEXO_API i32 devos_get_udf_ignore_upgrade(void);
/* An activation API and version used instead of the built-in one. The
 * texts are kept as pointers: the host keeps them valid for the life of
 * the library. 0; -2 for a NULL argument (an earlier setting stays);
 * -7168. */
VEXO_API i32 devos_set_udf_active(const char *active_api, const char *active_ver);
/* 1 with both texts when set, else 0 (the arguments are left alone). */
VEXO_API i32 devos_get_udf_active(const char **active_api, const char **active_ver);
/* The record, made on first use; NULL without memory. */
VEXO_API devos_s *_devos_get_instance(void);

VEXO_EXTERN_C_END

#endif
