// The member store: the text its edits make, the two data files written in
// turn behind the flag byte, loading and migration at start-up, removal and
// lookup rules, and its fault handling.
#include <cstring>
#include <string>
#include <thread>

#include "group_scene.h"
#include "group_scene_serve.h"
#include "platform_tables.h"
#include "store_env.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

using namespace grp_test;

namespace
{

constexpr const char *kFlag = "grp_sce_flag_file";
constexpr const char *kSave = "grp_sce_save_file";
constexpr const char *kBak = "grp_sce_save_bak_file";

// Fills 25 bytes with '#' and leaves the 26th at zero, so even a 25-character id comes back
// terminated. A result of 25 '#' means the lookup did not touch the buffer.
std::string dev_at(u16 g, u16 s, i32 i, i32 *rc)
{
    char out[26] = {};
    std::memset(out, '#', 25);
    *rc = get_one_dev_by_group_scene(g, s, i, out);
    return std::string(out);
}

// Adds to the recording that the next scene_add_store_handle for this device turns into a scene
// entry. A failed assertion leaves only this helper, and the calling test goes on.
void record(const char *dev, std::initializer_list<u8> dps)
{
    for (u8 dp : dps) {
        ASSERT_EQ(group_scene_add_scene_tmp(dev, dp), 0);
    }
}

using MemberStore = StoreTest;

TEST_F(MemberStore, EditsGiveTheExactCompactTextThatTheWorkerSaves)
{
    ASSERT_EQ(group_add_store_handle(1, "a"), 0);
    ASSERT_EQ(group_add_store_handle(1, "b"), 0);
    ASSERT_EQ(group_add_store_handle(1, "a"), 0);  // once only
    // The repeated 1 is dropped when the scene is stored, so the entry reads [1,2].
    record("a", {1, 2, 1});
    ASSERT_EQ(scene_add_store_handle(1, 5, "a"), 0);
    record("b", {3});  // empties the consumed recording first
    ASSERT_EQ(scene_add_store_handle(1, 5, "b"), 0);
    EXPECT_EQ(scene_add_store_handle(1, 5, "a"), -1) << "a's recording went with the clearing";
    ASSERT_EQ(group_add_store_handle(65536 + 2, "a"), 0);  // cut to 16 bits by the caller's type
    ASSERT_EQ(group_scene_del_store_by_grp_dev(1, "b"), 0);  // the group's own entry only
    settle();
    const std::string want =
        R"([{"grp":1,"sce":0,"dev_list":[{"dev":"a","dpid":[0]}]},)"
        R"({"grp":1,"sce":5,"dev_list":[{"dev":"a","dpid":[1,2]},{"dev":"b","dpid":[3]}]},)"
        R"({"grp":2,"sce":0,"dev_list":[{"dev":"a","dpid":[0]}]}])";
    EXPECT_EQ(current(), want);

    restart();
    i32 rc = 0;
    // Read after a restart, so the answer comes from the saved file and not from memory: scene 5
    // lists a at index 0 and b at index 1.
    EXPECT_EQ(dev_at(1, 5, 1, &rc), "b");
    EXPECT_EQ(rc, 0);
    u16 g = 0;
    u16 s = 0;
    // The index counts the entries that contain the device, in list order: for a these are (1,0),
    // (1,5) and (2,0), so index 1 gives group 1, scene 5.
    ASSERT_EQ(get_one_group_by_dev(&g, &s, 1, "a"), 0);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(s, 5);
}

TEST_F(MemberStore, WritesAlternateBetweenTheDataFilesAndTheFlagFollows)
{
    EXPECT_EQ(file(kFlag), "<none>") << "no file before the first change";
    ASSERT_EQ(group_add_store_handle(7, "d1"), 0);
    settle();
    const std::string one = R"([{"grp":7,"sce":0,"dev_list":[{"dev":"d1","dpid":[0]}]}])";
    // A missing flag file counts as 0, which selects the save file, so the first list goes to the
    // other file, the backup, and the flag then turns to 1.
    EXPECT_EQ(file(kBak), one);
    EXPECT_EQ(flag(), "1");
    EXPECT_EQ(file(kSave), "<none>");

    ASSERT_EQ(group_add_store_handle(7, "d2"), 0);
    settle();
    const std::string two =
        R"([{"grp":7,"sce":0,"dev_list":[{"dev":"d1","dpid":[0]},{"dev":"d2","dpid":[0]}]}])";
    EXPECT_EQ(file(kSave), two);
    // The previous list is left as it was while the new one goes to the other file. The flag moves
    // after the data, so it selects a complete list at any moment.
    EXPECT_EQ(file(kBak), one);
    EXPECT_EQ(flag(), "0");

    // A data write that fails leaves the flag on the last complete list and
    // is tried again without a further change. The fault is in place before
    // the edit: the worker may save the moment the edit returns.
    fail_writes(kBak);
    ASSERT_EQ(group_add_store_handle(7, "d3"), 0);
    settle();
    EXPECT_EQ(flag(), "0");
    EXPECT_EQ(file(kBak), "") << "truncated by the open, flag still on the save file";
    fail_writes("");
    settle();
    EXPECT_EQ(flag(), "1");
    EXPECT_NE(file(kBak).find("d3"), std::string::npos);
    restart();
    i32 rc = 0;
    // Index 2 is the third device, after d1 and d2, so the retry saved the whole list and not just
    // the last edit.
    EXPECT_EQ(dev_at(7, 0, 2, &rc), "d3");
}

TEST_F(MemberStore, FailedFlagWriteKeepsTheSelectorAndIsRetried)
{
    // Only the flag fails here: the list itself reaches the backup file, but without the flag
    // nothing selects it yet.
    fail_writes(kFlag);
    ASSERT_EQ(group_add_store_handle(1, "a"), 0);
    settle();
    EXPECT_EQ(file(kFlag), "") << "opened, nothing written: read as 0 at start-up";
    fail_writes("");
    settle();
    EXPECT_EQ(flag(), "1") << "the retry writes the backup file again, the selector never moved";
    EXPECT_NE(file(kBak).find("\"a\""), std::string::npos);
}

// One start-up state and what must follow from it. In save, bak, legacy and bak_after the letters
// "S" and "B" stand for two small lists that differ in their device; other text is used as it is.
struct LoadCase {
    const char *name;
    const char *flag;  // nullptr: no flag file
    const char *save;
    const char *bak;
    const char *legacy;  // nullptr: no key
    const char *dev0;    // device 0 of group 1 after start-up, "" for none
    const char *flag_after;
    const char *bak_after;
};

class Loading : public StoreTest, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(Loading, StartUpReadsTheSelectedFileOrMigratesTheOldKey)
{
    const LoadCase &c = GetParam();
    // The fixture has already started the store on this directory. It reads its files at start-up,
    // so it must be down while they are put in place.
    group_scene_serve_stop();
    const std::string list1 = R"([{"grp":1,"sce":0,"dev_list":[{"dev":"S","dpid":[0]}]}])";
    const std::string list2 = R"([{"grp":1,"sce":0,"dev_list":[{"dev":"B","dpid":[0]}]}])";
    auto text = [&](const char *v) { return std::string(v) == "S" ? list1 : std::string(v) == "B" ? list2 : std::string(v); };
    if (c.flag != nullptr) {
        // The length is given because the flag arrays hold one byte without a terminator, and a
        // zero byte would otherwise make an empty string.
        write_file(dir_.join(kFlag), std::string(c.flag, 1));
    }
    if (c.save != nullptr) {
        write_file(dir_.join(kSave), text(c.save));
    }
    if (c.bak != nullptr) {
        write_file(dir_.join(kBak), text(c.bak));
    }
    (void)wd_common_delete("grp_sce_list");
    // The key-value store is shared by the whole run, unlike dir_, so the key is deleted first and
    // written only for a case that has one.
    if (c.legacy != nullptr) {
        const std::string v = text(c.legacy);
        // The terminator is stored with the text, hence size + 1.
        ASSERT_EQ(wd_common_write("grp_sce_list", reinterpret_cast<const u8 *>(v.c_str()), static_cast<i32>(v.size() + 1)), 0);
    }
    ASSERT_EQ(group_scene_serve_init((dir_.path() + "/").c_str(), 0), 0) << "a trailing slash gives the same paths";
    i32 rc = 0;
    const std::string d = dev_at(1, 0, 0, &rc);
    // A failed lookup is turned into "", which stands for no device in the table of cases.
    EXPECT_EQ(rc == 0 ? d : std::string(), c.dev0);
    EXPECT_EQ(flag(), c.flag_after);
    if (c.bak_after != nullptr) {
        EXPECT_EQ(file(kBak), text(c.bak_after));
    }
    u8 *data = nullptr;
    u32 len = 0;
    EXPECT_NE(wd_common_read("grp_sce_list", &data, &len), 0) << "the old key is gone after a migration";
    wd_common_free_data(data);
}

const char kZero[] = {'\0'};
const char kOne[] = {'\1'};
const char kTwo[] = {'\2'};

// With flag 1 and an empty backup the valid save file is still ignored, so the flag alone decides.
// A flag of 2 is read as 0 and stays 2 on disk. Migration acts like a first save: the list goes to
// the backup and the flag becomes 1.
INSTANTIATE_TEST_SUITE_P(
    MemberStore, Loading,
    ::testing::Values(LoadCase{"flag_0_save", kZero, "S", "B", nullptr, "S", "0", nullptr},
                      LoadCase{"flag_1_backup", kOne, "S", "B", nullptr, "B", "1", nullptr},
                      LoadCase{"flag_2_reads_as_0", kTwo, "S", "B", nullptr, "S", "2", nullptr},
                      LoadCase{"selected_empty_other_ignored", kOne, "S", "", nullptr, "", "1", nullptr},
                      LoadCase{"flag_wins_over_key", kZero, "S", nullptr, nullptr, "S", "0", nullptr},
                      LoadCase{"migration", nullptr, nullptr, nullptr, "B", "B", "1", "B"},
                      LoadCase{"nothing", nullptr, nullptr, nullptr, nullptr, "", "<<none>>", nullptr}),
    [](const ::testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

TEST_F(MemberStore, AListThatIsNotJsonRefusesEveryEditAndLookupAndIsNeverRewritten)
{
    group_scene_serve_stop();
    // Selects the save file, which then holds the unreadable text.
    write_file(dir_.join(kFlag), std::string(kZero, 1));
    write_file(dir_.join(kSave), "[{not json");
    ASSERT_EQ(group_scene_serve_init(dir_.path().c_str(), 0), 0);
    EXPECT_EQ(group_add_store_handle(1, "a"), -1);
    EXPECT_EQ(group_scene_del_store_by_grp_dev(1, "a"), -1);
    EXPECT_EQ(group_scene_del_store_by_dev("a"), -1);
    EXPECT_EQ(group_scene_del_store_by_grp(1), -1);
    i32 rc = 0;
    dev_at(1, 0, 0, &rc);
    EXPECT_EQ(rc, -1);
    u16 g = 0;
    u16 s = 0;
    EXPECT_EQ(get_one_group_by_dev(&g, &s, 0, "a"), -1);
    // Gives the worker two passes in which it could save. The damaged file must keep its text, and
    // no backup file may appear.
    settle();
    EXPECT_EQ(file(kSave), "[{not json");
    EXPECT_EQ(file(kBak), "<none>");
}

TEST_F(MemberStore, DamagedEntriesAreRefusedAndSceneAddsReportTheFirstFailure)
{
    group_scene_serve_stop();
    write_file(dir_.join(kFlag), std::string(kZero, 1));
    // The second entry lacks "sce" and "dev_list", while the first is well formed with no members.
    const std::string damaged = R"([{"grp":1,"sce":0,"dev_list":[]},{"grp":2}])";
    write_file(dir_.join(kSave), damaged);
    ASSERT_EQ(group_scene_serve_init(dir_.path().c_str(), 0), 0);
    // Group 9 is not in the list, so the add has to look through all entries and meets the damaged
    // one.
    EXPECT_EQ(group_add_store_handle(9, "a"), -9);
    record("a", {1, 2});
    EXPECT_EQ(scene_add_store_handle(9, 3, "a"), -9) << "the engine reports this result to the cloud";
    // Removing group 2 takes the damaged entry away, and what remains can be saved again. The flag
    // was 0, so the new list goes to the backup file.
    EXPECT_EQ(group_scene_del_store_by_grp(2), 0);  // "grp" is all a group removal needs
    settle();
    EXPECT_EQ(file(kBak), R"([{"grp":1,"sce":0,"dev_list":[]}])");
}

TEST_F(MemberStore, RecordingWithoutAnIdIsRefused)
{
    EXPECT_EQ(group_scene_add_scene_tmp(nullptr, 1), -2);
    EXPECT_EQ(group_scene_add_scene_tmp("", 1), -2);
    // No data point was recorded for x, so there is nothing to make a scene entry from.
    EXPECT_EQ(scene_add_store_handle(1, 1, "x"), -1);
}

TEST_F(MemberStore, A65thRecordedDpIsDroppedAndRepeatsCollapseInTheList)
{
    for (int dp = 1; dp <= 65; ++dp) {
        // The 65th call returns 0 like the others, so the caller is not told that its value was
        // dropped; the saved list ends at 64.
        ASSERT_EQ(group_scene_add_scene_tmp("a", static_cast<u8>(dp)), 0);
    }
    ASSERT_EQ(scene_add_store_handle(3, 4, "a"), 0);
    settle();
    std::string dps;
    for (int dp = 1; dp <= 64; ++dp) {
        dps += (dp > 1 ? "," : "") + std::to_string(dp);
    }
    EXPECT_EQ(file(kBak), R"([{"grp":3,"sce":4,"dev_list":[{"dev":"a","dpid":[)" + dps + "]}]}]");
}

TEST_F(MemberStore, RemovalRules)
{
    record("a", {1});
    ASSERT_EQ(scene_add_store_handle(4, 9, "a"), 0);  // the scene entry stands first
    ASSERT_EQ(group_add_store_handle(4, "a"), 0);
    ASSERT_EQ(group_add_store_handle(5, "a"), 0);
    // The removal takes the device out of the first entry of group 4, here scene 9, which
    // disappears because it is then empty. The group's own entry for a remains.
    ASSERT_EQ(group_scene_del_store_by_grp_dev(4, "a"), 0);
    settle();
    EXPECT_EQ(current(), R"([{"grp":4,"sce":0,"dev_list":[{"dev":"a","dpid":[0]}]},)"
                          R"({"grp":5,"sce":0,"dev_list":[{"dev":"a","dpid":[0]}]}])");
    ASSERT_EQ(group_scene_del_store_by_grp(4), 0);
    // Removing a group that is not there counts as success.
    EXPECT_EQ(group_scene_del_store_by_grp(77), 0);
    ASSERT_EQ(group_scene_del_store_by_dev("a"), 0);  // the last entry goes: files cleared at once
    // Read without settle(): the clearing is done before the call returns and does not wait for
    // the worker.
    EXPECT_EQ(file(kSave), "");
    EXPECT_EQ(file(kBak), "");
    EXPECT_EQ(flag(), "0");
    i32 rc = 0;
    dev_at(5, 0, 0, &rc);
    EXPECT_EQ(rc, -2) << "no member list";
    EXPECT_EQ(group_scene_del_store_by_grp(5), 0);
    restart();
    // The cleared files load as an empty store, so the lookup gives the same -2 as before the
    // restart.
    dev_at(5, 0, 0, &rc);
    EXPECT_EQ(rc, -2);
}

TEST_F(MemberStore, RemovingFromAnEmptyStoreClearsTheFiles)
{
    // Written after the store has started, so its list in memory is still empty and knows nothing
    // of this text.
    write_file(dir_.join(kSave), "stale");
    EXPECT_EQ(group_scene_del_store_by_dev("a"), 0);
    EXPECT_EQ(file(kSave), "");
    EXPECT_EQ(flag(), "0");
}

TEST_F(MemberStore, LookupEdges)
{
    const std::string id25(25, 'z');
    ASSERT_EQ(group_add_store_handle(1, id25.c_str()), 0);
    ASSERT_EQ(group_add_store_handle(1, "short"), 0);
    i32 rc = 0;
    // The host's buffer is 25 bytes: a 25-character id fills it unterminated.
    char out[26];
    std::memset(out, '#', sizeof(out));
    ASSERT_EQ(get_one_dev_by_group_scene(1, 0, 0, out), 0);
    // The 26th byte is a guard: it must still be '#', which shows that no more than 25 bytes were
    // written.
    EXPECT_EQ(std::string(out, 26), id25 + "#");
    std::memset(out, '#', sizeof(out));
    ASSERT_EQ(get_one_dev_by_group_scene(1, 0, 1, out), 0);
    // A shorter id is padded with zeros to the full 25 bytes: 5 characters and 20 zeros.
    EXPECT_EQ(std::string(out, 26), std::string("short") + std::string(20, '\0') + "#");
    EXPECT_EQ(dev_at(1, 0, 2, &rc), "");
    EXPECT_EQ(rc, -1) << "index equal to the member count";
    EXPECT_EQ(dev_at(1, 0, -1, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dev_at(1, 3, 0, &rc), std::string(25, '#')) << "no entry: out untouched";
    // A result of 0 therefore does not prove that a device was found; the caller has to see
    // whether the buffer changed.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get_one_dev_by_group_scene(1, 0, 0, nullptr), -2);

    // Values that no entry here has, so an output left untouched can be told from one that was
    // written.
    u16 g = 111;
    u16 s = 222;
    ASSERT_EQ(get_one_group_by_dev(&g, &s, 0, "short"), 0);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(s, 0);
    g = 111;
    ASSERT_EQ(get_one_group_by_dev(&g, &s, 1, "short"), 0);
    EXPECT_EQ(g, 111) << "past the last entry: outputs untouched";
    EXPECT_EQ(get_one_group_by_dev(nullptr, &s, 0, "short"), -2);
    EXPECT_EQ(group_add_store_handle(1, nullptr), -2);
    EXPECT_EQ(scene_add_store_handle(1, 1, nullptr), -2);
    EXPECT_EQ(group_scene_del_store_by_grp_dev(1, nullptr), -2);
    EXPECT_EQ(group_scene_del_store_by_dev(nullptr), -2);
}

TEST_F(MemberStore, AClearingIsNeverUndoneByALazySaveOfAnOlderCopy)
{
    // The worker's write of the copy it took is held inside the file write;
    // the clearing runs meanwhile and must win.
    hold_writes(kBak);
    ASSERT_EQ(group_add_store_handle(1, "old"), 0);
    // Once the write is held, the worker has already taken its copy of the list with "old" in it,
    // which is the state the clearing has to beat.
    ASSERT_TRUE(vexo_test::wait_until([] { return write_held(); }));
    // On a thread of its own, since the clearing may have to wait for the held write, which this
    // thread releases next.
    std::thread reset([] { group_scene_clear_save_data(); });
    release_writes();
    reset.join();
    settle();
    EXPECT_EQ(file(kBak), "");
    EXPECT_EQ(flag(), "0");

    // Racing edits and clearings: once both stop, the files hold the state
    // of the last clearing, never a list from before it.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(group_add_store_handle(static_cast<u16>(i), "x"), 0);
        // Joined at once, so the edit always comes before its clearing; the race is between that
        // clearing and the worker's save.
        std::thread t([] { group_scene_clear_save_data(); });
        t.join();
        // Settling takes two passes of the worker, so the files are checked on every 20th round,
        // ten times in all, and the rounds between run without a pause.
        if (i % 20 == 0) {
            settle();
            EXPECT_EQ(file(kBak), "");
            EXPECT_EQ(file(kSave), "");
            EXPECT_EQ(flag(), "0");
        }
    }
}

os_mutex_intf_s g_failing_mutex{};
i32 refuse_mutex(mutex_handle *) { return -7; }

TEST_F(MemberStore, AStoreMutexThatCannotBeMadeFailsTheStartUpAndALaterCallRetries)
{
    // The store has to be down: starting one that is already running returns 0 and would not reach
    // the mutex.
    group_scene_serve_stop();
    g_failing_mutex = *static_cast<const os_mutex_intf_s *>(vexo_os_adapter_get_intf(INTF_MUTEX));
    g_failing_mutex.create_init = refuse_mutex;
    vexo_test::install_table(INTF_MUTEX, &g_failing_mutex);
    const i32 rc = group_scene_serve_init(dir_.path().c_str(), 0);
    // Put back before the checks, so that a failed one cannot leave the refusing table in place
    // for later tests.
    vexo_test::restore_table(INTF_MUTEX);
    EXPECT_EQ(rc, -7);
    // The failed start must leave nothing behind that blocks a new one. The -7 above is the mutex
    // function's own code, passed on unchanged.
    ASSERT_EQ(group_scene_serve_init(dir_.path().c_str(), 0), 0);
    EXPECT_EQ(group_scene_serve_init(dir_.path().c_str(), 0), 0) << "already started";
}

// A storage directory whose file paths would not fit is refused: a cut path
// names another file, and the store would read and write that one.
TEST(MemberStorePath, ADirectoryTooLongForItsPathsIsRefusedNotCut)
{
    // 245 characters, so with a slash and the longest file name, 21 characters, a path would take
    // 267. No fixture is used, so the store is not running and the call has to look at the path.
    const std::string dir = "/tmp/" + std::string(240, 'd');
    EXPECT_EQ(group_scene_serve_init(dir.c_str(), 0), OPRT_INVALID_PARM);
}

}  // namespace
