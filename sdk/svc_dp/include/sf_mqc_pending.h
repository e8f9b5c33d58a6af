/* PLACEHOLDER until the data-point engine is built: the few engine calls
 * that the cloud message layer makes, each the least it needs. The engine
 * replaces this header and its source in place. */
#ifndef SF_MQC_PENDING_H
#define SF_MQC_PENDING_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* One report message, carried in a reference-counted buffer. */
typedef struct {
    u32 serial_no;
    u32 len;     /* length of data without its terminator */
    char data[]; /* the JSON text, NUL-terminated */
} sf_rfc_msg_data_s;

/* The shared serial counter of every protocol message: starts at a random
 * value below 0xFFFF; returns the current value and adds 1. */
VEXO_API u32 sf_get_serial_no(void);

/* Asks for the DP resynchronisation after a connection; 1 while the cloud
 * session is not connected. Placeholder: arms nothing. */
VEXO_API i32 sf_start_sync_obj_dp(void);

VEXO_EXTERN_C_END

#endif
