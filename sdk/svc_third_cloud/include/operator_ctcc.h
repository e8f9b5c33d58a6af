/* CTCC device reports over plain HTTP: the national form (a form field
 * "jsonstr") and, for the report code "CTCC-NJ", the regional form whose
 * report travels AES-128-ECB encrypted in "decryptData". The endpoints and
 * the regional default key are settings ("ctcc.*"). */
#ifndef OPERATOR_CTCC_H
#define OPERATOR_CTCC_H

#include "vexo_operator.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* The regional identity; the first 16 bytes of key are the AES key. */
typedef struct {
    char manuf_id[6];
    char key[18];
    char version[7];
} ctcc_dev_up_info_s;

/* The carrier's reply is not JSON or lacks its numeric result member. The
 * other results are the general OPRT_* codes (vexo_err.h). */
#define CTCC_REPLY_UNREADABLE (-6)

/* Longest regional report text that is encrypted; a longer one gives
 * OPRT_INVALID_PARM. */
#define CTCC_NJ_INNER_MAX 1024

/* 0 when the carrier accepted the report; OPRT_INVALID_PARM a missing
 * argument (sn too for "CTCC-NJ"), else the failing step's error
 * (OPRT_COM_ERROR refused, CTCC_REPLY_UNREADABLE, OPRT_MALLOC_FAILED). */
VEXO_API i32 operator_ctcc_start_send(const char *report_code, const char *sn, const char *ctei,
                                      const operator_dev_info_s *info);
/* Only the first call counts; 0. */
VEXO_API i32 set_dev_up_info(ctcc_dev_up_info_s info);

VEXO_EXTERN_C_END

#endif
