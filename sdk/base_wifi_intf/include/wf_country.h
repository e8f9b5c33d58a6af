/* The radio's country setting. The Wi-Fi interface layer is not built yet:
 * the call keeps the code so that layer can apply it. */
#ifndef WF_COUNTRY_H
#define WF_COUNTRY_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* 0; -2 for NULL. */
VEXO_API i32 wf_set_country_code(const char *country_code);
/* The radio's country index of a text: "CN" 0, "US" 1, "JP" 2, "EU" 3;
 * NULL or any other text 0. */
VEXO_API i32 wf_get_country_code(const char *country_code);

VEXO_EXTERN_C_END

#endif
