// Cloud answers into the linkage rule synchronisation. The first byte picks
// the path: a full download whose every page is the rest of the input (the
// rule query's result object), a single-rule fetch of rule "a" answered by
// it, or the protocol-49 notice handler given it as the message's "data"
// (the queued updates then drained against the answer "{}").
// What must hold: every path ends (a page count in the answer cannot keep it
// paging), nothing leaks, the stored real count matches the stored rules
// after a download that wrote them, and every rule in memory is found by
// its id.
//
// FUZZ_WRITE_SEEDS=<dir> writes a page of rules, single answers and notices.
#include <cjson/cJSON.h>

#include <string>

#include "fuzz_util.h"
#include "runtime_base.h"
#include "scene_linkage_exec.h"
#include "scene_linkage_priv.h"
#include "temp_dir.h"
#include "uni_log.h"
#include "vexo_ws_db.h"

namespace
{

std::string answer_text;
int pages_asked = 0;
constexpr int kMaxPages = 6;

i32 up()
{
    return 1;
}

i32 query(i32, i32, const char *, i32, cJSON **answer)
{
    if (++pages_asked > kMaxPages) {
        return -1;
    }
    *answer = cJSON_Parse(answer_text.c_str());
    return 0;
}

i32 localize(const char *, i32)
{
    return 0;
}

const linkage_cloud_ops_s kOps = {up, query, localize};

void once()
{
    static bool done = false;
    if (!done) {
        vexo_test::start_runtime_base();
        SetLogManageAttr(LOG_LEVEL_ERR);
        // The store's directory goes with the process.
        static const vexo_test::TempDir dir;
        fuzz::check(ws_db_init((dir.path() + "/").c_str(), nullptr) == 0, "no record store");
        fuzz::check(vexo_hal_mutex_create_init(&scene_lnkage_mag.mutex) == 0, "no module mutex");
        for (ll_update_list_s &l : ll_update_list) {
            fuzz::check(vexo_hal_mutex_create_init(&l.mutex) == 0, "no list mutex");
        }
        linkage_cloud_set_ops(&kOps);
        // Queued updates are taken; timer messages do not exist here, so
        // every restart asked for is refused.
        __linkage_runtime_set_live(true);
        done = true;
    }
    fuzz::deterministic_platform();
}

i32 stored_records()
{
    i32 n = 0;
    __scan_stored_rules(0, [&n](const char *) {
        ++n;
        return true;
    });
    return n;
}

void check_memory()
{
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        for (hlist_node_s *n = scene_lnkage_mag.rules[t]; n != nullptr; n = n->next) {
            linkage_rule_s *rule = vexo_list_entry(n, linkage_rule_s, link);
            fuzz::check(__get_ll_rule(rule->rule_id, t) == rule, "a listed rule is not found by its id");
        }
    }
}

void fresh_store()
{
    __reset_scene_info_to_disk(0);
    wd_common_delete("scn_lnk_real_cnt");
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        fuzz::check(__scene_linkage_module_reinit(t) == 0, "a rule type does not start empty");
    }
    // One rule stored and in memory before the answer comes.
    const char *kRule =
        R"({"id":"a","actions":[{"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true}}]})";
    fuzz::check(__store_rule_to_nvram("a", kRule, 0) == 0, "the first rule is not stored");
    __set_real_count_to_nvram(1, 0);
    __set_total_count_to_nvram(1, 0);
    fuzz::check(__scene_linkage_parse_and_add_2_mag(kRule, 0, nullptr) == 0, "the first rule is refused");
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    once();
    fresh_store();
    pages_asked = 0;
    const u8 mode = size > 0 ? data[0] % 3 : 0;
    const std::string text = size > 0 ? std::string(reinterpret_cast<const char *>(data) + 1, size - 1) : "";
    if (mode == 0) {
        answer_text = text;
        __tmm_update_scene_lnkage_cb(nullptr);
        i32 real = -1;
        i32 modify = 0;
        if (__get_modify_time_from_nvram(0, &modify) == 0 && __get_real_count_from_nvram(0, &real) == 0 &&
            pages_asked <= kMaxPages) {
            fuzz::check(real == stored_records(), "the real count differs from the stored rules");
        }
    } else if (mode == 1) {
        answer_text = text;
        const i32 rc = __update_single_scene_lnkage("a", 0);
        if (rc != 0) {
            fuzz::check(__is_rule_exist_in_flash("a", 0) == 1, "a failed fetch lost the stored rule");
        }
    } else {
        answer_text = "{}";
        cJSON *notice = cJSON_Parse(text.c_str());
        const i32 rc = scene_linkage_rule_update(notice);
        fuzz::check(rc == 0 || rc == -9 || (notice == nullptr && rc == -2), "an unknown notice result");
        cJSON_Delete(notice);
        __tmm_update_scene_lnkage_single_cb(nullptr);
    }
    check_memory();
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        (void)__scene_linkage_module_reinit(t);
    }
}

void write_seeds(const std::string &dir)
{
    auto rule = [](const std::string &id) {
        return R"({"id":")" + id +
               R"(","actions":[{"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true}}]})";
    };
    fuzz::put_file(dir + "page", std::string("\x00", 1) + R"({"totalCount":12,"gmtModified":1700000000,"rules":[)" + rule("a") +
                                     "," + rule("b") + "]}");
    fuzz::put_file(dir + "empty_cloud", std::string("\x00", 1) + R"({"totalCount":0,"gmtModified":5})");
    fuzz::put_file(dir + "single", std::string("\x01") + R"({"totalCount":3,"gmtModified":9,"rules":[)" + rule("a") + "]}");
    fuzz::put_file(dir + "single_gone", std::string("\x01") + R"({"totalCount":3,"gmtModified":9,"rules":[]})");
    fuzz::put_file(dir + "notice_fetch", std::string("\x02") + R"({"noticeType":0,"ruleId":"a","linkageType":1})");
    fuzz::put_file(dir + "notice_all", std::string("\x02") + R"({"noticeType":6,"linkageType":1})");
}

}  // namespace fuzz_target
