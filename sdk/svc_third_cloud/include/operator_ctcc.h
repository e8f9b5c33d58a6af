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

/* Longest regional report text that is encrypted; a longer one gives -2. */
#define CTCC_NJ_INNER_MAX 1024

/* 0 when the carrier accepted the report; -2 missing argument (sn too for
 * "CTCC-NJ"), else the failing step's error (-1 refused, -6 unreadable
 * reply). */
VEXO_API i32 operator_ctcc_start_send(const char *report_code, const char *sn, const char *ctei,
                                      const operator_dev_info_s *info);
/* Only the first call counts; 0. */
VEXO_API i32 set_dev_up_info(ctcc_dev_up_info_s info);

VEXO_EXTERN_C_END

#endif
