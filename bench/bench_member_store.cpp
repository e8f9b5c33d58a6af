// The group and scene member store on a list of about 50 KB: one edit (a
// device added to a group, then removed again, so the list keeps its size)
// against cJSON_Parse plus cJSON_PrintUnformatted of the same text, both
// freeing what they made inside the timed loop, while the store's worker
// saves the changed list behind the edits. Rounds alternate which side
// runs first; the median round of each side counts. Then the edit latency
// p99 with the platform's file writes as they are and with every write
// held 20 ms: the edits never wait for a write.
// Printed: the edit / parse+print ratio (target at most 1.3) and the two
// p99 figures with their ratio (target about 1).
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "group_scene.h"
#include "group_scene_serve.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_os_intf.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kLatencySamples = 4000;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "bench_member_store: %s\n", what);
    exit(1);
}

std::string list_text()
{
    std::string out = "[";
    int grp = 1;
    while (out.size() < 50000) {
        out += (grp > 1 ? "," : "") + std::string(R"({"grp":)") + std::to_string(grp) + R"(,"sce":0,"dev_list":[)";
        for (int d = 0; d < 8; ++d) {
            char dev[32];
            snprintf(dev, sizeof(dev), "dev%05d%014d", grp, d);
            out += (d ? "," : "") + std::string(R"({"dev":")") + dev + R"(","dpid":[0]})";
        }
        out += "]}";
        ++grp;
    }
    return out + "]";
}

void put(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        fail("cannot write the start-up files");
    }
    fclose(f);
}

const os_fs_intf_s *g_real_fs = nullptr;
os_fs_intf_s g_slow_fs{};
i32 slow_fwrite(const void *buf, i32 len, file_handle fp)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return g_real_fs->fwrite(buf, len, fp);
}

// One edit that leaves the list as it was: add, then remove.
void edit_pair()
{
    if (group_add_store_handle(3, "benchdevice00000000000001") != 0 ||
        group_scene_del_store_by_grp_dev(3, "benchdevice00000000000001") != 0) {
        fail("an edit failed");
    }
}

void parse_print(const std::string &text)
{
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        fail("cJSON could not parse the list");
    }
    char *out = cJSON_PrintUnformatted(root);
    if (out == nullptr || strlen(out) != text.size()) {
        fail("cJSON printed another text");
    }
    cJSON_free(out);
    cJSON_Delete(root);
}

double p99_us()
{
    std::vector<double> us;
    us.reserve(kLatencySamples);
    for (int i = 0; i < kLatencySamples; ++i) {
        const auto t0 = Clock::now();
        if (group_add_store_handle(static_cast<u16>(60000 + i % 100), "benchdevice00000000000002") != 0) {
            fail("an edit failed");
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (group_scene_del_store_by_grp_dev(static_cast<u16>(60000 + i % 100), "benchdevice00000000000002") != 0) {
            fail("a removal failed");
        }
    }
    std::sort(us.begin(), us.end());
    return us[us.size() * 99 / 100];
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    uni_time_init();
    char tmpl[] = "/tmp/bench_member_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        fail("no temporary directory");
    }
    const std::string text = list_text();
    put(std::string(dir) + "/grp_sce_flag_file", std::string(1, '\0'));
    put(std::string(dir) + "/grp_sce_save_file", text);
    if (group_scene_serve_init(dir, 0) != 0) {
        fail("the store did not start");
    }
    // The edit pair must give the same list back: checked on a lookup.
    char out[25];
    edit_pair();
    if (get_one_dev_by_group_scene(3, 0, 7, out) != 0 || strncmp(out, "dev00003", 8) != 0) {
        fail("the list changed under the edits");
    }

    std::vector<double> lib;
    std::vector<double> peer;
    for (int r = 0; r < kRounds; ++r) {
        // An edit pair is two edits: each side's figure is per edit.
        auto lib_round = [&] { lib.push_back(bench::round_us(edit_pair, 0.3) / 2); };
        auto peer_round = [&] { peer.push_back(bench::round_us([&] { parse_print(text); }, 0.3)); };
        if (r % 2 == 0) {
            lib_round();
            peer_round();
        } else {
            peer_round();
            lib_round();
        }
    }
    const double lib_us = bench::median(lib);
    const double peer_us = bench::median(peer);
    printf("list of %zu bytes\n", text.size());
    printf("member edit (store)           : %8.1f us\n", lib_us);
    printf("cJSON_Parse + PrintUnformatted: %8.1f us\n", peer_us);
    printf("ratio edit / parse+print      : %8.2f (target <= 1.3)\n", lib_us / peer_us);

    const double fast = p99_us();
    g_real_fs = static_cast<const os_fs_intf_s *>(vexo_os_adapter_get_intf(INTF_FILE_SYSTEM));
    g_slow_fs = *g_real_fs;
    g_slow_fs.fwrite = slow_fwrite;
    vexo_os_adapt_reg_intf(INTF_FILE_SYSTEM, &g_slow_fs);
    vexo_os_fs_intf_init();
    const double slow = p99_us();
    printf("edit p99, writes as they are  : %8.1f us\n", fast);
    printf("edit p99, writes held 20 ms   : %8.1f us\n", slow);
    printf("ratio p99 slow / fast         : %8.2f (target about 1: edits never wait for a write)\n", slow / fast);
    group_scene_serve_stop();
    return 0;
}
