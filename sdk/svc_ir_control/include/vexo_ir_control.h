/* IR control through two DPs of the gateway: DP 201 (string) takes IR
 * commands ("send_ir", "study", "study_exit") and announces learning; DP 202
 * (raw) carries learned codes and learning errors. The host's transmitter
 * and receiver are reached through the callbacks given at registration.
 * Host API. */
#ifndef VEXO_IR_CONTROL_H
#define VEXO_IR_CONTROL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

struct cJSON;

/* One code to transmit. Durations in microseconds; values that would exceed
 * 65535 are sent as 65535. */
typedef struct {
    u16 *code;
    u16 code_len;
    u8 send_count;
    u32 feq; /* carrier frequency, Hz */
    u16 delay;
} ir_code_s;

typedef struct {
    /* 0 start learning, 1 stop learning. */
    void (*study_ctl_cb)(int mode);
    /* The codes belong to the callee: release them with vexo_ir_code_free. */
    void (*send_cb)(ir_code_s *codes, u8 count);
} ir_cbs_s;

VEXO_API extern ir_cbs_s ir_cbs;

/* Hooks DP 201 into the DP engine and keeps the callbacks; 0, -2 for NULL,
 * or the engine's registration error. */
VEXO_API i32 vexo_ir_control_register(const ir_cbs_s *cbs);
/* Handles one DP 201 value (a JSON text in a JSON string): 0, -2 not a
 * string, -8 not JSON or no "control", or the send error. A "1" key whose
 * Base64 decodes to more than 2048 bytes, or a "0" key whose head gives the
 * frequency 0, is refused with -2 and nothing is sent. */
VEXO_API i32 vexo_ir_control(struct cJSON *value);
VEXO_API i32 vexo_ir_code_free(ir_code_s *codes, u8 count);
/* A learned code on DP 202 (count 1 to 1023); a count out of range stops
 * learning and reports the learning error instead (-1). */
VEXO_API i32 vexo_ir_study_code_report(const u16 *durations, u32 count);
VEXO_API i32 vexo_ir_study_error_report(void);
/* DP 201 "study" (exit 0) or "study_exit" (exit not 0). */
VEXO_API i32 vexo_ir_study_stat_report(int exit);

VEXO_EXTERN_C_END

#endif
