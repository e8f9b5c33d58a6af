// The slave's frame parser behind the radio filter, with a binding window
// open, on arbitrary management frames.
#include "ffc_internal.h"
#include "fuzz_ffc_device.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    fuzz::ffc_device(FFC_ROLE_SLAVE);
    fuzz::feed(data, size, ffc_recv_frame);
    return 0;
}
