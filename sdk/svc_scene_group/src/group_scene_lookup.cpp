// The group/scene store's lookups, as far as the sub-device API needs them
// today: the store is not built yet and holds nothing.
#include "group_scene.h"

extern "C" {

VEXO_API i32 get_one_dev_by_group_scene(u16, u16, i32, char *out)
{
    return out == nullptr ? OPRT_INVALID_PARM : OPRT_COM_ERROR;
}

VEXO_API i32 get_one_group_by_dev(u16 *grp_id, u16 *sce_id, i32, const char *dev_id)
{
    return grp_id == nullptr || sce_id == nullptr || dev_id == nullptr ? OPRT_INVALID_PARM : OPRT_COM_ERROR;
}

VEXO_API i32 group_scene_del_store_by_grp(u16)
{
    return OPRT_OK;
}

}  // extern "C"
