/* The radio's country setting. */
#ifndef WF_COUNTRY_H
#define WF_COUNTRY_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Hands the text's country index to the radio; the platform's result. */
VEXO_API i32 wf_set_country_code(const char *country_code);
/* The radio's country index of a text: "CN" 0, "US" 1, "JP" 2, "EU" 3
 * (exact); NULL or any other text 0. */
VEXO_API i32 wf_get_country_code(const char *country_code);

VEXO_EXTERN_C_END

#endif
