/* Carrier registration: which telecom carrier the router belongs to and the
 * codes it knows the router by, fetched from the cloud and kept in the
 * key-value store, and a daily cycle that hands them to a carrier sender
 * and announces "EVT_OPR_UPLOAD". */
#ifndef VEXO_OPERATOR_H
#define VEXO_OPERATOR_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef enum {
    OPERATOR_TYPE_NONE = 0, /* not resolved yet */
    OPERATOR_TYPE_OTHER = 1,
    OPERATOR_TYPE_CTCC = 2,
    OPERATOR_TYPE_CMCC = 3,
    OPERATOR_TYPE_CUCC = 4,
} operator_type_e;

typedef struct {
    char *fw_ver;       /* firmware version text of the CTCC report */
    u8 reserved1[24];   /* not read or written by the library */
    char *fw_ver2;      /* firmware version text of the CMCC resource */
    u8 reserved2[24];   /* not read or written by the library */
    u8 mac[6];
    u32 initial;        /* 1: first report of this device */
    char *dev_id;       /* a sub-device's id; NULL for the gateway */
} operator_dev_info_s;

/* Every text NUL-terminated within its field. */
typedef struct {
    char code[16];
    char ctei[21];
    char sn[21];
    char report_code[21];
    char manuf_id[11];
    char version[11];
    char encrypt_key[21];
} operator_code_info_s;

/* Starts the cycle (first pass in 1 s, then daily). */
VEXO_API i32 vexo_operator_upload(void);
/* async non-zero: the cycle's next pass in 1 s; 0: one pass now, on the
 * caller's thread (never while a timed pass may run). */
VEXO_API i32 vexo_operator_upload_manual(const operator_dev_info_s *info, int async);
/* 0 and the type once resolved; OPRT_COM_ERROR before; OPRT_INVALID_PARM
 * NULL. */
VEXO_API i32 vexo_operator_get_type(int *type);
/* Forgets the stored code: the next pass asks the cloud again. */
VEXO_API i32 vexo_operator_reset(void);
/* Asks the cloud; stores the answer only for the gateway itself (mac NULL). */
VEXO_API i32 vexo_operator_code_get(const char *mac, operator_code_info_s *out);
VEXO_API i32 vexo_operator_inf_upload(const char *dev_id, const operator_code_info_s *info, u32 initial);

VEXO_EXTERN_C_END

#endif
