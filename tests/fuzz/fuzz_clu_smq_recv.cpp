// The simple queue's receive filter on a request text.
//
// Input: byte 0: the published cluster state (0, 1 or 2) in bits 0-1, the
// service role (1 or 2) in bit 2, whether the sender is the master's
// address in bit 3; the rest is the JSON-RPC request text. The handler may
// run only for a request of the service's name with a "param" text and a
// "seq" number, from the master while joined; the reply always carries an
// integer "param".
#include <cstring>
#include <string>

#include "json_rpc.h"
#include "lan_cluster.h"
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"
#include "lan_simple_mq_inner.h"
#include "fuzz_quiet_runtime.h"

namespace
{
lan_cluster_state_cb g_publish = nullptr;
i32 capture(lan_cluster_state_cb cb)
{
    g_publish = cb;
    return 0;
}
int g_calls = 0;
i32 handler(const char *sender, const char *param, void *)
{
    if (sender == nullptr || param == nullptr) {
        __builtin_trap();
    }
    ++g_calls;
    return 3;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    static const bool started = [] {
        lan_cluster_init_node_state(capture);
        const u16 prm[4] = {1, 5, 10, 5};
        lan_msg_reli_trans_init(prm);
        lan_msg_add_peer_node("master-F");
        return true;
    }();
    (void)started;
    if (size < 1) {
        return 0;
    }
    const u8 st = data[0] & 3;
    const u8 role = (data[0] & 4) != 0 ? 2 : 1;
    const bool from_master = (data[0] & 8) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    lan_cluster_node_s master = {};
    strcpy(master.id, "master-F");
    master.ip = 0x0A000002u;
    g_publish(st > 2 ? 0 : st, &master);
    // Every number is new: the dedupe must not hide a handler call.
    lan_msg_set_recv_seq(nullptr, INT32_MIN);

    lan_smp_mq_recv_node_s rec = {};
    strcpy(rec.name, "LAN_LINKAGE");
    rec.role = role;
    rec.handler = handler;
    jrpc_s req = {};
    jrpc_s resp = {};
    g_calls = 0;
    if (jrpc_parse(&req, text.c_str()) == 0) {
        lan_simple_mq_rpc_handle(&req, &rec, from_master ? master.ip : 0x0A000003u, &resp);
        i32 result = 0;
        if (jrpc_read_int(&resp, JRPC_RESULT, "param", &result) != 0) {
            __builtin_trap();
        }
        if (g_calls > 0 && !(st == 2 && role == 2 && from_master)) {
            __builtin_trap();
        }
        if (g_calls > 0 && result != 3) {
            __builtin_trap();
        }
    }
    jrpc_delete(&req);
    jrpc_delete(&resp);
    return 0;
}
