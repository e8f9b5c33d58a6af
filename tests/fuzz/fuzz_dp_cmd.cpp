// The DP command intake on arbitrary JSON: each input that parses is posted
// with sf_send_gw_dev_cmd for the gateway and a sub-device bound from a
// schema of every property type, and handed to the DP query handler as the
// "data" of a protocol-31 message. Host callbacks read every value they get.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "runtime_base.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "uni_module.h"

namespace
{

// Ids 1 to 6 give one property each of bool, value, string, enum, bitmap and raw; 7 is the
// read-only, passive one. Both bound devices share this schema.
constexpr const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":2,"mode":"rw","property":{"type":"value","min":-10,"max":100}},)"
                                R"({"id":3,"mode":"rw","property":{"type":"string","maxlen":16}},)"
                                R"({"id":4,"mode":"rw","property":{"type":"enum","range":["a","b"]}},)"
                                R"({"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":8}},)"
                                R"({"id":6,"mode":"rw","type":"raw"},)"
                                R"({"id":7,"mode":"ro","property":{"type":"bool"},"passive":true},)"
                                R"({"id":201,"mode":"rw","property":{"type":"bool"}}])";

// Raised by on_fence and polled by flush, hence atomic.
std::atomic<int> fences{0};
// Placeholder until cmmod_reg_msgcb fills in the real id during setup.
msg_id fence_msg = 0xFFFF;
// Volatile keeps the compiler from dropping the reads that feed it; the sum itself means nothing
// and may wrap.
volatile u32 sink = 0;

void on_fence(msg_entry_s *)
{
    fences.fetch_add(1);
}

// strlen walks each string to its terminator, so a missing one shows up as a bad read. Types other
// than PROP_STR are read through dp_bitmap.
void on_obj(const obj_dp_cmd_s *cmd)
{
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        sink += cmd->dps[i].type == PROP_STR ? static_cast<u32>(strlen(cmd->dps[i].value.dp_str))
                                             : cmd->dps[i].value.dp_bitmap;
    }
    sink += cmd->cid != nullptr ? static_cast<u32>(strlen(cmd->cid)) : 0;
    sink += cmd->mbid != nullptr ? static_cast<u32>(strlen(cmd->mbid)) : 0;
}

// Touches each byte up to len, so a length larger than the buffer is caught.
void on_raw(const raw_dp_cmd_s *cmd)
{
    for (u32 i = 0; i < cmd->len; ++i) {
        sink += cmd->data[i];
    }
}

void on_query(const dp_query_s *q)
{
    sink += q->cnt + (q->cid != nullptr ? static_cast<u32>(strlen(q->cid)) : 0);
}

// Id 210 is absent from the schema, so this claims an id that no bound device defines.
i32 special(u16 id, cJSON *)
{
    return id == 210 ? OPRT_SF_DP_TAKEN : 0;
}

i32 connected()
{
    return 1;
}

// Reports success through the callback before returning, so no publish stays pending between
// inputs.
i32 publish(rfc_data_s *report, i32, mqtt_pub_result_cb cb, void *context)
{
    sink += static_cast<const sf_rfc_msg_data_s *>(report->data)->len;
    if (cb != nullptr) {
        cb(0, context);
    }
    return 0;
}

i32 query(rfc_data_s *report)
{
    sink += static_cast<const sf_rfc_msg_data_s *>(report->data)->len;
    return 0;
}

// The zeroed descriptor and the size - 1 copies keep both ids terminated.
void bind(const char *id, u8 tp)
{
    dev_desc_if_s d{};
    strncpy(d.id, id, sizeof(d.id) - 1);
    strncpy(d.s_id, "sch", sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = tp;
    if (__gw_lc_bind_device(&d, kSchema, 1) != 0) {
        abort();
    }
}

bool setup()
{
    vexo_test::start_runtime_base();
    SetLogManageAttr(LOG_LEVEL_ERR);
    sf_mqc_ops_s ops{};
    ops.get_mqc_conn_stat = connected;
    ops.mqc_dp_report_async = publish;
    ops.mqc_obj_dp_query = query;
    sf_set_mqc_ops(&ops);
    if (smart_frame_init() != 0 || cmmod_reg_msgcb(on_fence, &fence_msg) != 0) {
        abort();
    }
    sf_special_dp_register_cb(special);
    gw_desc_if_s gw{};
    strncpy(gw.id, "gw00000000000001", sizeof(gw.id) - 1);
    gw_cntl_set_desc_if(&gw);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    iot_cbs_intf_s cbs{};
    cbs.dev_obj_cmd_cb = on_obj;
    cbs.dev_raw_cmd_cb = on_raw;
    cbs.dev_query_cb = on_query;
    gw_register_cbs(&cbs);
    bind("gw00000000000001", 0);
    bind("sub1", 1);
    return true;
}

// Waits until the fence posted here has been handled. With messages handled in posting order, the
// commands posted earlier are then done too.
void flush()
{
    // Read before posting: with 4 fences counted, the loop ends at 5. Read afterwards, the count
    // could already be 5 and the loop would never end.
    const int before = fences.load();
    if (cmmod_post_msg(fence_msg, nullptr, 0) != 0) {
        abort();
    }
    while (fences.load() == before) {
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setup();
    (void)ready;
    // The copy adds the terminator cJSON_Parse needs; a zero byte inside the input ends the text
    // early.
    const std::string text(reinterpret_cast<const char *>(data), size);
    cJSON *tree = cJSON_Parse(text.c_str());
    if (tree == nullptr) {
        return 0;
    }
    cJSON *msg = cJSON_CreateObject();
    // msg owns and deletes its "data", so it gets a duplicate and tree survives for the commands
    // below.
    cJSON_AddItemToObject(msg, "data", cJSON_Duplicate(tree, 1));
    __mqc_proto_cb_QUERY_31(msg);
    cJSON_Delete(msg);
    for (u8 src : {DP_CMD_MQ, DP_CMD_RELIABLE_TRANSFER}) {
        cJSON *copy = cJSON_Duplicate(tree, 1);
        const sf_gw_dev_cmd_s cmd{src, copy};
        // An accepted command takes over copy; a refused one leaves it to be deleted here.
        if (sf_send_gw_dev_cmd(&cmd) != 0) {
            cJSON_Delete(copy);
        }
    }
    cJSON_Delete(tree);
    flush();
    return 0;
}
