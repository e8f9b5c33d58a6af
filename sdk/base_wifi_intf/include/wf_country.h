/* The radio's country setting. The Wi-Fi interface layer is not built yet:
 * the call keeps the code so that layer can apply it. */
#ifndef WF_COUNTRY_H
#define WF_COUNTRY_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* 0; -2 for NULL. */
VEXO_API i32 wf_set_country_code(const char *country_code);
/* The code last set ("" before any). */
VEXO_API const char *wf_get_country_code(void);

VEXO_EXTERN_C_END

#endif
