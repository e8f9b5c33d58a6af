// The group and scene member store started on arbitrary files (flag byte
// and data file), then edits, lookups and clearings chosen by the rest of
// the input. A lookup writes no byte past the host's 25-byte buffer.
//
// FUZZ_WRITE_SEEDS=<dir> writes a list with a group and a scene, and a
// damaged one.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "temp_dir.h"
#include "group_scene.h"
#include "group_scene_serve.h"

namespace fuzz_target
{

namespace
{

const std::string &dir()
{
    // Removed with its files when the process ends.
    static const vexo_test::TempDir d;
    return d.path();
}

// The store's worker pauses 3 s when idle; here a pause is short, so that
// stopping the store after each input costs little.
void short_pauses()
{
    static os_system_intf_s table;
    static bool installed = false;
    if (!installed) {
        vexo_test::ensure_platform();
        table = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        table.system_sleep = [](u32) { usleep(100); };
        vexo_test::install_table(INTF_SYSTEM, &table);
        installed = true;
    }
}

std::string dev_of(u8 arg)
{
    // Short ids, and one of exactly 25 characters (no terminator in the
    // lookup's buffer).
    return (arg & 3) == 3 ? std::string(25, 'x') : "d" + std::to_string(arg & 3);
}

}  // namespace

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    short_pauses();
    fuzz::Reader in(data, size);
    const u8 flag = in.byte();
    const size_t len = static_cast<size_t>(in.byte()) | static_cast<size_t>(in.byte()) << 8;
    std::string list(len < in.left() ? len : in.left(), '\0');
    in.bytes(reinterpret_cast<u8 *>(&list[0]), list.size(), 0);
    fuzz::put_file(dir() + "/grp_sce_flag_file", std::string(1, static_cast<char>(flag & 1)));
    fuzz::put_file(dir() + ((flag & 1) != 0 ? "/grp_sce_save_bak_file" : "/grp_sce_save_file"), list);
    if (group_scene_serve_init(dir().c_str(), 0) != 0) {
        return;
    }
    fuzz::for_each_op(in, 48, [](unsigned, u8 kind, u8 arg) {
        const std::string dev = dev_of(arg);
        const u16 grp = arg >> 4;
        switch (kind % 9) {
            case 0:
                (void)group_add_store_handle(grp, dev.c_str());
                break;
            case 1:
                (void)group_scene_del_store_by_grp_dev(grp, dev.c_str());
                break;
            case 2:
                (void)group_scene_add_scene_tmp(dev.c_str(), static_cast<u8>(kind >> 2));
                break;
            case 3:
                (void)scene_add_store_handle(grp, static_cast<u16>(kind >> 4), dev.c_str());
                break;
            case 4: {
                char out[26 + 8];
                memset(out, 0x5a, sizeof(out));
                (void)get_one_dev_by_group_scene(grp, static_cast<u16>(kind >> 4), arg & 7, out);
                for (size_t i = 25; i < sizeof(out); ++i) {
                    fuzz::check(out[i] == 0x5a, "lookup wrote past 25 bytes");
                }
                break;
            }
            case 5: {
                u16 g = 0;
                u16 s = 0;
                (void)get_one_group_by_dev(&g, &s, arg & 7, dev.c_str());
                break;
            }
            case 6:
                (void)group_scene_del_store_by_grp(grp);
                break;
            case 7:
                (void)group_scene_del_store_by_dev(dev.c_str());
                break;
            default:
                (void)group_scene_clear_save_data();
                break;
        }
    });
    group_scene_serve_stop();
}

void write_seeds(const std::string &dir)
{
    const std::string list = R"([{"grp":1,"sce":0,"dev_list":[{"dev":"d1","dpid":[0]}]},)"
                             R"({"grp":1,"sce":5,"dev_list":[{"dev":"d2","dpid":[1,2]}]}])";
    const std::string ops = std::string("\x00\x11\x04\x10\x05\x12\x02\x01\x03\x12\x07\x02\x08\x00", 14);
    std::string seed(1, '\0');
    seed += static_cast<char>(list.size() & 0xff);
    seed += static_cast<char>(list.size() >> 8);
    std::ofstream(dir + "list") << seed << list << ops;
    const std::string damaged = R"([{"grp":1,"sce":0,"dev_list":[]},{"grp":2}])";
    std::string seed2(1, '\1');
    seed2 += static_cast<char>(damaged.size());
    seed2 += '\0';
    std::ofstream(dir + "damaged") << seed2 << damaged << ops;
}

}  // namespace fuzz_target
