// The cloud's remote log commands: any JSON text reaches the command
// handler of a started service whose cloud calls are fakes. The LAN window's
// output term is taken away after every input, so nothing is broadcast.
#include <cjson/cJSON.h>
#include <sched.h>
#include <stdint.h>

#include <string>

#include "online_log.h"
#include "online_log_priv.h"
#include "platform_tables.h"
#include "runtime_base.h"
#include "uni_log.h"
#include "uni_module.h"

namespace
{

namespace ol = vexo::online_log;

void quiet_output(const char *) {}

const os_output_intf_s kQuiet{quiet_output, nullptr, nullptr};

i32 fake_register(i32, i32 (*)(cJSON *))
{
    return 0;
}

volatile u32 g_seen;

i32 fake_rept(i32, const char *json, u8, i32, mqtt_pub_result_cb, void *)
{
    g_seen = g_seen + (json != nullptr ? 1 : 0);
    return 0;
}

i32 fake_pub(const u8 *, i32, const char *, u8, i32, mqtt_pub_result_cb, void *)
{
    return 0;
}

i32 fake_pub_sync(const u8 *, i32, const char *, u8, i32)
{
    return 0;
}

i32 fake_save(const char *)
{
    return -1;
}

u8 offline()
{
    return 0;
}

i32 not_connected()
{
    return 0;
}

bool start()
{
    // A private network where one can be had: no broadcast leaves it.
    (void)unshare(CLONE_NEWNET);
    vexo_test::start_runtime_base();
    vexo_test::install_table(INTF_OUTPUT, &kQuiet);
    if (cmmod_init() != 0) {
        return false;
    }
    ol::Ops &ops = ol::ops();
    ops.register_cb = fake_register;
    ops.rept_seq = fake_rept;
    ops.pub_async = fake_pub;
    ops.pub_sync = fake_pub_sync;
    ops.property_save = fake_save;
    ops.nw_status = offline;
    ops.conn_stat = not_connected;
    return online_log_init(nullptr, "/nonexistent-fuzz-dir/") == 0 && online_log_active() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool started = start();
    if (!started) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    cJSON *root = cJSON_Parse(text.c_str());
    (void)online_log_proc_mqtt_log_config(root);
    cJSON_Delete(root);
    DelOutputTerm("lanLog");
    DelOutputTerm("mqttRLog");
    return 0;
}
