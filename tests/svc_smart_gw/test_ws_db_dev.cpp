// Stored records of devices: descriptions and their two-phase traversal,
// schemas with their version notes, the host's group, scene and application
// records, and delete-all by prefix.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gw_dev_cntl.h"
#include "gw_test_env.h"
#include "mem_pool.h"
#include "store_seam.h"
#include "ws_db_dev.h"
#include "ws_db_subdev.h"

using gw_test::stored;

namespace
{

// Tests share one store and one process-wide limit on subdevices. SetUp empties the store, and
// TearDown puts the limit back to 200 even when an assertion ends a test early, so the limit of 2
// set by the traversal test cannot leak into a later one.
class WsDbDev : public ::testing::Test
{
   protected:
    void SetUp() override { gw_test::clear_store(); }
    void TearDown() override { gw_set_subdev_max_cnt(200); }
};

// Writes the text with its terminating NUL, hence size() + 1. A failed ASSERT here returns from
// this helper alone; the calling test goes on.
void put(const std::string &key, const std::string &text)
{
    ASSERT_EQ(wd_common_write(key.c_str(), reinterpret_cast<const u8 *>(text.c_str()),
                              static_cast<i32>(text.size() + 1)),
              0);
}

// Starts from a zeroed record, so what is not set here stays empty or 0. attr[1].ver is left empty
// on purpose: it shows up as null in the stored text.
dev_desc_if_s desc(const char *id)
{
    dev_desc_if_s d{};
    strcpy(d.id, id);
    strcpy(d.sw_ver, "1.0.0");
    strcpy(d.s_id, "sch1");
    strcpy(d.pk, "pk1");
    d.oem = 1;
    d.uddd = -5;
    d.uddd2 = 7;
    d.tp = 3;
    d.sub_tp = 4;
    d.abi = 1;
    d.bind = 1;
    d.attr_num = 2;
    d.attr[0].tp = 1;
    strcpy(d.attr[0].ver, "2.0");
    d.attr[1].tp = 2;
    return d;
}

TEST_F(WsDbDev, DescriptionStoredInOrderAndReadByIndex)
{
    const dev_desc_if_s d = desc("dev1");
    ASSERT_EQ(wd_dev_if_write(&d), 0);
    // The comparison is exact, so member order, the space before the closing brace and the lack of
    // a terminating NUL all count. Empty texts are stored as null, and four attribute pairs are
    // written although attr_num is 2.
    EXPECT_EQ(
        stored("ddi-dev1"),
        R"({"id":"dev1","sw_ver":"1.0.0","s_id":"sch1","pk":"pk1","fk":null,"oem":true,"uuid":null,"tp":3,)"
        R"("sub_tp":4,"abi":1,"bind":true,"sync":false,"uddd":-5,"uddd2":7,"attr_num":2,"mst_tp_0":1,)"
        R"("mst_ver_0":"2.0","mst_tp_1":2,"mst_ver_1":null,"mst_tp_2":0,"mst_ver_2":null,"mst_tp_3":0,)"
        R"("mst_ver_3":null })");
    i32 index = 1;
    dev_desc_if_s back;
    // The pattern makes the memcmp below meaningful: a field or text tail that the read left alone
    // would still hold 0x5A.
    memset(&back, 0x5A, sizeof(back));
    ASSERT_EQ(wd_dev_if_read(&index, &back), 0);
    EXPECT_EQ(memcmp(&back, &d, sizeof(d)), 0);
    // The read moves index on. The first call started at 1 and found dev1; the same variable now
    // points past the last description, which gives -6.
    EXPECT_EQ(wd_dev_if_read(&index, &back), -6);
    EXPECT_EQ(wd_dev_if_delete("dev1"), 0);
    EXPECT_EQ(stored("ddi-dev1"), "<absent:-6>");
    // Deleting a description that is already gone counts as success.
    EXPECT_EQ(wd_dev_if_delete("dev1"), 0);
    dev_desc_if_s long_id{};
    // The id is filled to its last byte and has no terminator, so the write must refuse it with
    // -2.
    memset(long_id.id, 'x', sizeof(long_id.id));
    EXPECT_EQ(wd_dev_if_write(&long_id), -2);
}

// Collects what a traversal hands out. With rewrite set, the callback also stores the description
// again while the traversal is running.
struct Visits {
    std::vector<std::string> ids;
    bool rewrite = false;
};

i32 visit(dev_desc_if_s *dev, void *data)
{
    auto *v = static_cast<Visits *>(data);
    v->ids.emplace_back(dev->id);
    // Writing the key being visited must not make the traversal meet it again; the test expects
    // exactly three ids. EXPECT is used because ASSERT cannot be used in a function that returns a
    // value.
    if (v->rewrite) {
        dev->sync = 1;
        EXPECT_EQ(wd_dev_if_write(dev), 0);
    }
    return 0;
}

TEST_F(WsDbDev, TraversalVisitsEachDescriptionOnce)
{
    Visits none;
    EXPECT_EQ(wd_dev_if_traversal_all(visit, &none), 0);
    EXPECT_TRUE(none.ids.empty());
    for (const char *id : {"a1", "b2", "c3"}) {
        const dev_desc_if_s d = desc(id);
        ASSERT_EQ(wd_dev_if_write(&d), 0);
    }
    Visits all;
    all.rewrite = true;
    EXPECT_EQ(wd_dev_if_traversal_all(visit, &all), 0);
    EXPECT_EQ(all.ids.size(), 3u);
    // The setter returns 1 on success. The limit also caps a traversal: with three descriptions
    // stored and a limit of 2, two are visited and the result is still 0.
    ASSERT_EQ(gw_set_subdev_max_cnt(2), 1);
    Visits limited;
    EXPECT_EQ(wd_dev_if_traversal_all(visit, &limited), 0);
    EXPECT_EQ(limited.ids.size(), 2u);

    // The limit goes back up first, so that it does not cut the traversal short before the broken
    // record.
    ASSERT_EQ(gw_set_subdev_max_cnt(200), 1);
    put("ddi-bad", "not json");
    Visits broken;
    EXPECT_EQ(wd_dev_if_traversal_all(visit, &broken), -8);
    // One unreadable record fails the whole traversal with -8, and the callback is not run for the
    // three good descriptions either.
    EXPECT_TRUE(broken.ids.empty());
    EXPECT_EQ(wd_dev_if_traversal_all(nullptr, nullptr), -2);
}

TEST_F(WsDbDev, SchemaAndItsVersionNote)
{
    const char schema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])";
    ASSERT_EQ(wd_dev_schema_write("sch1", schema), 0);
    ASSERT_EQ(wd_dev_schema_write_ver("sch1", R"({"version":"1","update":true})"), 0);
    char *text = nullptr;
    ASSERT_EQ(wd_dev_schema_read("sch1", &text), 0);
    EXPECT_STREQ(text, schema);
    // The read hands over a buffer that the caller must release with Free.
    Free(text);
    char *note = nullptr;
    ASSERT_EQ(wd_dev_schema_read_ver("sch1", &note), 0);
    EXPECT_STREQ(note, R"({"version":"1","update":true})");
    Free(note);
    EXPECT_EQ(wd_dev_schema_delete("sch1"), 0);
    // The two records report absence differently: -17 for the schema, -6 for its note. The single
    // delete above removed both.
    EXPECT_EQ(wd_dev_schema_read("sch1", &text), -17);
    EXPECT_EQ(wd_dev_schema_read_ver("sch1", &note), -6);
    // A note without its schema still goes with the delete.
    ASSERT_EQ(wd_dev_schema_write_ver("sch2", "{}"), 0);
    EXPECT_EQ(wd_dev_schema_delete("sch2"), 0);
    EXPECT_EQ(wd_dev_schema_read_ver("sch2", &note), -6);
    EXPECT_EQ(wd_dev_schema_write(std::string(29, 's').c_str(), "[]"), -2);
}

// A schema that cannot be replaced in a full store stays, with its note: a
// lost schema would later cost the device its DP table.
TEST_F(WsDbDev, FullStoreKeepsTheOldSchemaAndNote)
{
    ASSERT_EQ(wd_dev_schema_write("sch1", "[old]"), 0);
    ASSERT_EQ(wd_dev_schema_write_ver("sch1", "{note}"), 0);
    {
        // Two refused writes outlast the write and its retry, so the call fails with -7424. The
        // inner block ends the full state before the store is checked.
        gw_test::FullStore full("sch1", 2);
        EXPECT_EQ(wd_dev_schema_write("sch1", "[new]"), -7424);
    }
    // Schemas are stored with their terminator, so the expected length is 6: five characters and
    // the NUL.
    EXPECT_EQ(stored("sch1"), std::string("[old]", 6));
    EXPECT_EQ(stored("sch1_ver"), std::string("{note}", 7));
    {
        // A single refusal is absorbed by the retry, and the new schema gets in.
        gw_test::FullStore full("sch1", 1);
        EXPECT_EQ(wd_dev_schema_write("sch1", "[new]"), 0);
    }
    EXPECT_EQ(stored("sch1"), std::string("[new]", 6));
}

TEST_F(WsDbDev, GroupAndSceneListsAsCompactArrays)
{
    dev_grp_if_s grp{};
    ASSERT_EQ(wd_dev_grp_if_write("dev1", &grp), 0);
    EXPECT_EQ(stored("grp-dev1"), std::string("[]", 3));
    dev_grp_if_s back{};
    // A count other than 0 is put in first, so the 0 checked below must come from reading the
    // empty list.
    back.grp_num = 9;
    ASSERT_EQ(wd_dev_grp_if_read("dev1", &back), 0);
    EXPECT_EQ(back.grp_num, 0);

    strcpy(grp.grp_id[0], "1");
    strcpy(grp.grp_id[1], "12345");
    grp.grp_num = 2;
    ASSERT_EQ(wd_dev_grp_if_write("dev1", &grp), 0);
    // 13 characters and the terminator make 14 bytes.
    EXPECT_EQ(stored("grp-dev1"), std::string(R"(["1","12345"])", 14));
    ASSERT_EQ(wd_dev_grp_if_read("dev1", &back), 0);
    EXPECT_EQ(memcmp(&back, &grp, sizeof(grp)), 0);

    dev_scene_if_s scene{};
    strcpy(scene.scene[0].gid, "12");
    strcpy(scene.scene[0].sid, "3");
    strcpy(scene.scene[1].gid, "7");
    strcpy(scene.scene[1].sid, "255");
    scene.scene_num = 2;
    ASSERT_EQ(wd_dev_scene_if_write("dev1", &scene), 0);
    // Each scene becomes an object with one member: gid is the name and sid the value, so gid 12
    // with sid 3 gives {"12":"3"}.
    EXPECT_EQ(stored("scene-dev1"), std::string(R"([{"12":"3"},{"7":"255"}])", 25));
    dev_scene_if_s sback{};
    ASSERT_EQ(wd_dev_scene_if_read("dev1", &sback), 0);
    EXPECT_EQ(memcmp(&sback, &scene, sizeof(scene)), 0);

    EXPECT_EQ(wd_dev_grp_if_delete("dev1"), 0);
    EXPECT_EQ(wd_dev_grp_if_read("dev1", &back), -6);
    EXPECT_EQ(wd_dev_scene_if_delete("dev1"), 0);
    // One more than the 64 entries a list may hold; the write refuses the count.
    grp.grp_num = 65;
    EXPECT_EQ(wd_dev_grp_if_write("dev1", &grp), -2);
}

struct ListCase {
    const char *key;
    std::string text;
    i32 rc;
};

// Builds a JSON array of n equal items, with a comma before all but the first: many(2, "7") gives
// [7,7].
std::string many(int n, const std::string &item)
{
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += (i != 0 ? "," : "") + item;
    }
    return s + "]";
}

// Stored lists are outside input: nothing is copied past the list or a
// field.
TEST_F(WsDbDev, StoredListsAreBoundedByTheirFields)
{
    // Text that is not an array gives -8, even when it is valid JSON. An array with too many
    // entries or an unfit one gives -1. Group ids fit up to 5 characters, scene ids up to 3, and
    // an entry must be a string or, for scenes, a pair of strings.
    const ListCase cases[] = {
        {"grp-d", many(64, R"("12345")"), 0},
        {"grp-d", many(65, R"("1")"), -1},
        {"grp-d", R"(["123456"])", -1},
        {"grp-d", R"([1])", -1},
        {"grp-d", R"({"a":1})", -8},
        {"grp-d", "nonsense", -8},
        {"scene-d", many(64, R"({"12345":"123"})"), 0},
        {"scene-d", many(65, R"({"1":"1"})"), -1},
        {"scene-d", R"([{"123456":"1"}])", -1},
        {"scene-d", R"([{"1":"1234"}])", -1},
        {"scene-d", R"([{"1":2}])", -1},
        {"scene-d", R"([{}])", -1},
    };
    for (const ListCase &c : cases) {
        put(c.key, c.text);
        if (c.key[0] == 'g') {
            dev_grp_if_s out{};
            EXPECT_EQ(wd_dev_grp_if_read("d", &out), c.rc) << c.text;
            // The count is checked after refused reads too, since a caller may loop over it.
            EXPECT_LE(out.grp_num, DEV_GRP_SCENE_MAX);
        } else {
            dev_scene_if_s out{};
            EXPECT_EQ(wd_dev_scene_if_read("d", &out), c.rc) << c.text;
            EXPECT_LE(out.scene_num, DEV_GRP_SCENE_MAX);
        }
    }
}

TEST_F(WsDbDev, ApplicationRecords)
{
    // The prefix "appuser17-" takes 10 characters, so a key of 22 makes a record name of 32. The
    // 23-character key below would make 33 and is refused.
    const std::string key22(22, 'k');
    const u8 blob[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(wd_app_user_if_write(key22.c_str(), blob, sizeof(blob)), 0);
    // The data is binary: the zero byte does not end it, and no terminator is added.
    EXPECT_EQ(stored("appuser17-" + key22), std::string(reinterpret_cast<const char *>(blob), sizeof(blob)));
    void *data = nullptr;
    i32 len = 0;
    ASSERT_EQ(wd_app_user_if_read(key22.c_str(), &data, &len), 0);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(memcmp(data, blob, 4), 0);
    Free(data);
    EXPECT_EQ(wd_app_user_if_write(std::string(23, 'k').c_str(), blob, 4), -2);
    EXPECT_EQ(wd_app_user_if_write("k", blob, 0), -2);
    EXPECT_EQ(wd_app_user_if_write("k", nullptr, 4), -2);
    // Refused writes must leave no record behind.
    EXPECT_EQ(stored("appuser17-k"), "<absent:-6>");
    EXPECT_EQ(wd_app_user_if_del(key22.c_str()), 0);
    EXPECT_EQ(wd_app_user_if_read(key22.c_str(), &data, &len), -6);
}

TEST_F(WsDbDev, DeleteAllByPrefix)
{
    const dev_desc_if_s d = desc("d1");
    ASSERT_EQ(wd_dev_if_write(&d), 0);
    put("grp-d1", "[]");
    put("scene-d1", "[]");
    put("appuser17-x", "1");
    // This key matches none of the four prefixes and must survive all the deletes.
    put("keep", "1");
    EXPECT_EQ(wd_dev_if_delete_all(), 0);
    EXPECT_EQ(wd_dev_grp_delete_all(), 0);
    EXPECT_EQ(wd_dev_sce_delete_all(), 0);
    EXPECT_EQ(wd_app_user_if_del_all(), 0);
    for (const char *key : {"ddi-d1", "grp-d1", "scene-d1", "appuser17-x"}) {
        EXPECT_EQ(stored(key), "<absent:-6>") << key;
    }
    EXPECT_EQ(stored("keep"), std::string("1", 2));
}

}  // namespace
