// The pairing command of the multicast credential sender, as a cloud
// command's parsed JSON: any members, of any kind.
//
// What must hold: no member is read as a kind it is not; a command either
// starts the sender with what it names or leaves it as it was; nothing
// leaks. Datagrams are recorded, never sent.
#include <cjson/cJSON.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz_quiet_runtime.h"
#include "recording_udp.h"
#include "uni_module.h"
#include "zelth_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    static vexo_test::RecordingUdp *udp = [] {
        cmmod_init();
        return new vexo_test::RecordingUdp();
    }();
    (void)udp;
    const std::string text(reinterpret_cast<const char *>(data), size);
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        return 0;
    }
    const i32 rc = zelth_config_mqc_handle(root);
    if (rc != 0 && rc != -2) {
        abort();
    }
    zelth_config_stop();
    cJSON_Delete(root);
    return 0;
}
