// The text of DP 201 as the cloud or an app sends it, handed to the IR
// command handler with a host that takes and releases the codes.
//
// What must hold: any text is handled without reading or writing outside
// its buffers or leaking; every code handed over holds at most 1024
// durations and none of them is held back from the host to release.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <cjson/cJSON.h>

#include "vexo_ir_control.h"

namespace
{

void on_send(ir_code_s *codes, u8 count)
{
    if (count == 0 || count > 4) {
        abort();
    }
    for (u8 k = 0; k < count; ++k) {
        if (codes[k].code_len > 1024 || codes[k].code == nullptr) {
            abort();
        }
    }
    vexo_ir_code_free(codes, count);
}

void on_study(int mode)
{
    if (mode != 0 && mode != 1) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ir_cbs.send_cb = on_send;
    ir_cbs.study_ctl_cb = on_study;
    const std::string text(reinterpret_cast<const char *>(data), size);
    cJSON *value = cJSON_CreateString(text.c_str());
    if (value == nullptr) {
        return 0;
    }
    (void)vexo_ir_control(value);
    cJSON_Delete(value);
    return 0;
}
