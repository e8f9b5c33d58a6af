/* Reference-counted handles over Malloc'd resources, offered to the host.
 * A handle is valid while its tag is 4641; the last release frees the
 * resource and the handle. */
#ifndef BASE_RESOURCE_REF_H
#define BASE_RESOURCE_REF_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define BASE_RESOURCE_REF_TAG 4641
#define BASE_RESOURCE_REF_FREED 0xFFFF

typedef struct {
    u16 tag;
    u16 ref_count;
    void *resource;
} base_resource_ref_s;

VEXO_API i32 base_resource_ref_init(void);
VEXO_API i32 base_resource_ref_alloc(void *resource, base_resource_ref_s **out);
VEXO_API i32 base_resource_ref_get(base_resource_ref_s *hdl, void **out);
VEXO_API i32 base_resource_ref_addref(base_resource_ref_s *hdl);
VEXO_API i32 base_resource_ref_release(base_resource_ref_s *hdl);

VEXO_EXTERN_C_END

#endif
