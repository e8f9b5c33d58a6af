// Message types: tagged handles, allocated once and never freed; a message's
// type is the handle's address.
#include <cstring>

#include "lan_msg_reliable_trans.h"
#include "mem_pool.h"
#include "uni_log.h"

// Creates and checks the handles that tie a message to its callbacks. Adding a type copies the
// caller's configuration into a new handle and marks it with a magic number; the check compares
// that number, and the getter runs the check before it gives out the configuration. Init has
// nothing to set up.
VEXO_API i32 lan_msg_reli_trans_type_init(void) { return OPRT_OK; }

VEXO_API i32 lan_msg_reli_trans_type_add(const lan_msg_type_cfg_s *cfg, lan_msg_type_s **out)
{
    if (cfg == nullptr || out == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    auto *t = static_cast<lan_msg_type_s *>(Malloc(sizeof(lan_msg_type_s)));
    if (t == nullptr) {
        PR_ERR("Malloc Error");
        return OPRT_MALLOC_FAILED;
    }
    t->magic_num = LAN_MSG_TYPE_MAGIC;
    // A copy by value, so the caller's struct may go away; whatever its pointers refer to must
    // stay.
    t->cfg = *cfg;
    *out = t;
    return OPRT_OK;
}

VEXO_API i32 lan_msg_reli_trans_type_check(const lan_msg_type_s *type)
{
    if (type == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    if (type->magic_num != LAN_MSG_TYPE_MAGIC) {
        PR_ERR("type_item->magic_num: %x", unsigned(type->magic_num));
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

VEXO_API i32 lan_msg_reli_trans_type_get(const lan_msg_type_s *type, const lan_msg_type_cfg_s **out)
{
    const i32 rc = lan_msg_reli_trans_type_check(type);
    if (rc != OPRT_OK) {
        return rc;
    }
    if (out == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    *out = &type->cfg;
    return OPRT_OK;
}
