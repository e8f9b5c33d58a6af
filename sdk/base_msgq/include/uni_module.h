/* Modules: a managed thread running the message loop of its own queue. The
 * shared module "cmmod" carries the message callbacks and timer messages of
 * most services; its calls return -2 while it does not exist. */
#ifndef UNI_MODULE_H
#define UNI_MODULE_H

#include "uni_msg_queue.h"
#include "uni_thread.h"

VEXO_EXTERN_C_BEGIN

typedef struct {
    THRD_HANDLE thread;
    msg_queue_s *queue;
} module_s;

VEXO_API i32 CreateModuleAndStart(module_s **module_out, thrd_hook_cb enter_cb, thrd_hook_cb exit_cb,
                                  const thrd_param_s *param);
/* Releases the queue (which ends the loop), requests the thread's deletion
 * and frees the module; the module must not be used afterwards. */
VEXO_API i32 ReleaseModule(module_s *module);
VEXO_API i32 ModuleRegisterMsgCb(module_s *module, msg_cb callback, msg_id *id_out);
VEXO_API i32 ModuleUnregisterMsgCb(module_s *module, msg_id id);
VEXO_API i32 ModulePostMessage(module_s *module, msg_id id, void *data, u32 len);
VEXO_API i32 ModulePostInstancyMsg(module_s *module, msg_id id, void *data, u32 len);
/* Post a Malloc copy of len bytes of src; the copy is freed here when the
 * message could not be queued, else it belongs to the callback. */
VEXO_API i32 ModPostMsgMalloc(module_s *module, msg_id id, const void *src, u32 len);
VEXO_API i32 ModPostInstancyMsgMalloc(module_s *module, msg_id id, const void *src, u32 len);
VEXO_API i32 ModuleGetMsgNodeNum(module_s *module, u32 *count_out);
/* Note the argument order: data before callback (cmmod_cr_tm_msg_hand takes
 * the callback first). */
VEXO_API i32 module_cr_tm_msg_hand(module_s *module, void *data, timer_msg_cb callback, tm_msg_s **tm_out);
VEXO_API i32 module_start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type);
VEXO_API i32 module_stop_tm_msg(tm_msg_s *tm);
VEXO_API i32 module_release_tm_msg(tm_msg_s *tm);

/* Creates "cmmod" (4096 bytes, priority 4) once. */
VEXO_API i32 cmmod_init(void);
/* Releases "cmmod"; later calls return -2 until cmmod_init makes it anew. */
VEXO_API i32 cmmod_release(void);
VEXO_API i32 cmmod_reg_msgcb(msg_cb callback, msg_id *id_out);
VEXO_API i32 cmmod_unreg_msgcb(msg_id id);
VEXO_API i32 cmmod_post_msg(msg_id id, void *data, u32 len);
VEXO_API i32 cmmod_post_msg_malloc(msg_id id, const void *src, u32 len);
VEXO_API i32 cmmod_post_instancy_msg(msg_id id, void *data, u32 len);
VEXO_API i32 cmmod_post_instancy_msg_malloc(msg_id id, const void *src, u32 len);
VEXO_API i32 cmmod_get_msg_node_num(u32 *count_out);
VEXO_API i32 cmmod_cr_tm_msg_hand(timer_msg_cb callback, void *data, tm_msg_s **tm_out);
VEXO_API i32 cmmod_start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type);
VEXO_API i32 cmmod_stop_tm_msg(tm_msg_s *tm);
VEXO_API i32 cmmod_release_tm_msg(tm_msg_s *tm);

VEXO_EXTERN_C_END

#endif
