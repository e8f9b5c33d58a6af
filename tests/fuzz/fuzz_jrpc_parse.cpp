// JSON-RPC texts as a peer sends them: classification, then every read the
// endpoint and its users make, and the printed form of what parsed.
// Input: one text.
#include <string>

#include "fuzz_util.h"
#include "json_rpc.h"
#include "mem_pool.h"
#include "runtime_base.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    static bool ready = [] {
        vexo_test::start_runtime_base();
        return true;
    }();
    (void)ready;
    // jrpc_parse gets no length, so an input with a NUL inside is parsed only up to that NUL.
    const std::string text(reinterpret_cast<const char *>(data), size);
    jrpc_s h = {};
    const i32 rc = jrpc_parse(&h, text.c_str());
    fuzz::check(rc == 0 || rc == JRPC_PARSE_ERROR || rc == JRPC_INVALID_REQUEST, "parse result");
    // A failed parse must leave no tree and the kind unset, yet h still goes through jrpc_delete
    // below.
    fuzz::check(rc == 0 ? h.root != nullptr : h.root == nullptr && h.kind == JRPC_NOT_PARSED, "tree kept");
    if (rc == 0) {
        const char *s = nullptr;
        i32 v = 0;
        u8 *bin = nullptr;
        u16 len = 0;
        jrpc_read_method(&h, &s);
        jrpc_read_error(&h, &v, &s);
        // Both nodes are tried whatever was parsed, so reads of an absent node run too; their
        // failures are ignored.
        for (jrpc_node_e node : {JRPC_PARAMS, JRPC_RESULT}) {
            jrpc_read_int(&h, node, "v", &v);
            jrpc_read_string(&h, node, "s", &s);
            if (jrpc_read_binary(&h, node, "b", &bin, &len) == 0) {
                // A null pointer passes only with length 0.
                fuzz::check(bin != nullptr || len == 0, "binary");
            }
        }
        char *out = jrpc_print(&h);
        fuzz::check(out != nullptr, "print");
        Free(out);
    }
    jrpc_delete(&h);
}

void write_seeds(const std::string &dir)
{
    // The members v, s and b are the ones run reads; "AAECAw==" is the bytes 0, 1, 2, 3 in base64.
    const char *seeds[] = {
        R"({"json_rpc":"2.0","id":7,"method":"m","params":{"v":1,"s":"x","b":"AAECAw=="}})",
        R"({"json_rpc":"2.0","id":7,"result":{"b":"QQ=="}})",
        R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
        R"({"json_rpc":"2.0","method":"n"})",
        R"({"jsonrpc":"2.0","id":1})",
    };
    int n = 0;
    for (const char *s : seeds) {
        // The name is appended directly, giving text0 to text4, so dir must end in a separator.
        fuzz::put_file(dir + "text" + std::to_string(n++), std::string(s));
    }
}

}  // namespace fuzz_target
