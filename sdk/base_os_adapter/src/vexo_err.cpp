// The names of the host-visible result codes (see vexo_err.h).
#include "vexo_err.h"

namespace {

// Turns a result code into constant text by a linear search of a small table, and makes the
// compiler reject a table in which two rows share a code.
struct ErrName {
    i32 code;
    const char *name;
};

// One row per code; a value appears once.
constexpr ErrName kErrNames[] = {
    {0, "OPRT_OK"},
    {-1, "OPRT_COM_ERROR"},
    {-2, "OPRT_INVALID_PARM"},
    {-3, "OPRT_MALLOC_FAILED"},
    {-8, "OPRT_NOT_JSON"},
    {-9, "OPRT_JSON_MEMBER_INVALID"},
    {-10, "RPC_NO_REPLY"},
    {-11, "RPC_ERROR_REPLY"},
    {-2318, "BRC_REQUEST_EXPIRED"},
    {-32600, "JRPC_INVALID_REQUEST"},
    {-32601, "JRPC_METHOD_NOT_FOUND"},
    {-32700, "JRPC_PARSE_ERROR"},
};

constexpr bool values_unique()
{
    for (const ErrName &a : kErrNames) {
        // Each row also meets itself in the inner loop, so a unique code counts 1 and a repeated
        // one at least 2.
        u32 seen = 0;
        for (const ErrName &b : kErrNames) {
            seen += a.code == b.code ? 1 : 0;
        }
        if (seen != 1) {
            return false;
        }
    }
    return true;
}
static_assert(values_unique(), "a code has one name");

}  // namespace

extern "C" VEXO_API const char *vexo_err_name(i32 code)
{
    for (const ErrName &e : kErrNames) {
        if (e.code == code) {
            return e.name;
        }
    }
    // Codes without a row, such as -256, end here, so the result is never NULL.
    return "UNKNOWN";
}
