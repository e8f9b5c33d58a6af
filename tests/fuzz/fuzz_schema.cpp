// A device's DP schema from the cloud, bound into the registry: the input is
// the schema text. What must hold: a schema that binds gives a table of
// 1..254 entries with ids 1..255 and the enum and string limits it stated;
// a refused one leaves no device behind; unbinding releases everything.
//
// FUZZ_WRITE_SEEDS=<dir> writes schemas of every DP kind.
#include <string.h>

#include <string>

#include "fuzz_kvs.h"
#include "gw_dev_cntl.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "kvs.h"

namespace
{

constexpr char kDevId[] = "fuzzdev";

void open_store_once()
{
    static bool open = false;
    if (!open) {
        fuzz::fresh_file_system();
        fuzz::check(kvs_init(fuzz::kStoreDir, fuzz::kStoreKey, 16) == 0, "the store does not open");
        open = true;
    }
    fuzz::deterministic_platform();
}

void check_table(const dev_cntl_s &dev)
{
    fuzz::check(dev.dp_num >= 1 && dev.dp_num <= 254, "a bound table has 1..254 entries");
    for (u32 i = 0; i < dev.dp_num; ++i) {
        const dp_cntl_s &dp = dev.dps[i];
        fuzz::check(dp.desc.dp_id >= 1, "a DP id of 0 was bound");
        if (dp.desc.type == DP_TYPE_OBJ && dp.desc.prop_tp == PROP_ENUM) {
            const auto &e = dp.prop.prop_enum;
            for (i32 k = 0; k < e.cnt; ++k) {
                fuzz::check(e.pp_enum[k] != nullptr, "an enum name is missing");
                (void)strlen(e.pp_enum[k]);
            }
        }
    }
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    open_store_once();
    const std::string schema(reinterpret_cast<const char *>(data), size);
    dev_desc_if_s desc{};
    strncpy(desc.id, kDevId, sizeof(desc.id) - 1);
    strncpy(desc.s_id, "fuzzsch", sizeof(desc.s_id) - 1);
    desc.bind = 1;
    const i32 rc = __gw_lc_bind_device(&desc, schema.c_str(), 1);
    dev_cntl_s *dev = get_dev_cntl(kDevId);
    fuzz::check((rc == 0) == (dev != nullptr), "the bind result and the registry disagree");
    if (dev != nullptr) {
        gw_dev_lock();
        check_table(*dev);
        gw_dev_unlock();
        put_dev_cntl(dev);
        fuzz::check(gw_lc_unbind_device(kDevId) == 0, "the bound device does not unbind");
    }
    fuzz::check(get_dev_cntl(kDevId) == nullptr, "a device stayed behind");
}

void write_seeds(const std::string &dir)
{
    fuzz::put_file(dir + "bool_value", std::string(
        R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
        R"({"id":2,"mode":"ro","property":{"type":"value","min":-5,"max":100,"scale":1,"step":1}}])"));
    fuzz::put_file(dir + "enum_string", std::string(
        R"([{"id":3,"mode":"rw","property":{"type":"enum","range":["a{","b}","c\"d"]}},)"
        R"({"id":4,"mode":"wr","property":{"type":"string","maxlen":255}}])"));
    fuzz::put_file(dir + "raw_bitmap", std::string(
        R"([{"id":5,"mode":"rw","type":"raw"},)"
        R"({"id":6,"mode":"rw","passive":true,"property":{"type":"bitmap","maxlen":8}}])"));
}

}  // namespace fuzz_target
