// The low-power query's answer turned into command records: what the host
// receives for each kind of answer item, and that each record is one block
// the host releases with one Free, readable after the answer tree is gone.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dp_fixture.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "sf_priv.h"

namespace
{

using namespace dp_test;

// One entry as the host reads it: id, type and the value as text.
struct Got {
    // Held as int, since streaming a u8 would print a character instead of a number.
    int dpid;
    int type;
    std::string value;
    bool operator==(const Got &o) const { return dpid == o.dpid && type == o.type && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Got &g)
{
    return os << "{" << g.dpid << "," << g.type << "," << g.value << "}";
}

// Turns a record into a comparable list; a null record gives an empty one. Booleans and enums are
// read through dp_value as well, so true shows as "1" and "high" as "2".
std::vector<Got> entries(const obj_dp_cmd_s *rec)
{
    std::vector<Got> out;
    for (u32 i = 0; rec != nullptr && i < rec->dps_cnt; ++i) {
        const obj_dp_s &d = rec->dps[i];
        std::string v;
        switch (d.type) {
            case PROP_STR:
                v = d.value.dp_str;
                break;
            // Needs its own case: 4294967295 read through the signed dp_value would come out as
            // -1.
            case PROP_BITMAP:
                v = std::to_string(d.value.dp_bitmap);
                break;
            default:
                v = std::to_string(d.value.dp_value);
        }
        out.push_back({d.dpid, d.type, v});
    }
    return out;
}

class LowPowerPack : public DpTest
{
};

// A usable answer item is a string that holds JSON text of its own, hence the escaped quotes in
// the table. Object DPs are expected in one record in answer order and the first usable raw DP in
// another; a bad item is skipped without failing the call.
TEST_F(LowPowerPack, AnswerItemsBecomeRecords)
{
    struct Case {
        const char *name;
        const char *answer;
        std::vector<Got> obj;  // empty: no object record
        int raw_dpid;          // -1: no raw record
        std::vector<u8> raw;
    };
    // Some rows guard the reading of ids and raw values. Cut to 8 bits, 257 would be 1, and "0x1"
    // read as hex would be 1 too, a boolean DP that fits both values. The number 12 for raw DP 6
    // does not use up the single raw record, so "BAU=" after it still yields 4, 5.
    const Case cases[] = {
        {"two object DPs and a raw DP",
         R"(["{\"1\":true}","{\"4\":\"high\"}","{\"6\":\"AQID\"}"])",
         {{1, PROP_BOOL, "1"}, {4, PROP_ENUM, "2"}},
         6,
         {1, 2, 3}},
        {"only the first raw DP", R"(["{\"6\":\"AQID\"}","{\"6\":\"BAU=\"}"])", {}, 6, {1, 2, 3}},
        {"every type", R"(["{\"2\":77}","{\"3\":\"hi there\"}","{\"5\":4294967295}","{\"1\":false}"])",
         {{2, PROP_VALUE, "77"}, {3, PROP_STR, "hi there"}, {5, PROP_BITMAP, "4294967295"}, {1, PROP_BOOL, "0"}},
         -1,
         {}},
        {"DP the schema lacks", R"(["{\"99\":1}"])", {}, -1, {}},
        {"empty object skipped", R"(["{}","{\"2\":7}"])", {{2, PROP_VALUE, "7"}}, -1, {}},
        {"invalid enum text skipped", R"(["{\"4\":\"huge\"}","{\"1\":true}"])", {{1, PROP_BOOL, "1"}}, -1, {}},
        {"unreadable items skipped", R"(["nope",5,null,"[1]","{\"2\":3}"])", {{2, PROP_VALUE, "3"}}, -1, {}},
        {"id beyond 255 names no DP", R"(["{\"257\":false}","{\"0x1\":true}"])", {}, -1, {}},
        {"value of the wrong JSON type skipped", R"(["{\"3\":5}","{\"1\":\"yes\"}","{\"2\":\"7\"}"])", {}, -1, {}},
        {"raw DP that is no text", R"(["{\"6\":12}","{\"6\":\"BAU=\"}"])", {}, 6, {4, 5}},
        {"empty answer", "[]", {}, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cJSON *answer = cJSON_Parse(c.answer);
        ASSERT_NE(answer, nullptr);
        // Both outputs start as non-null junk, so the null checks below need the call itself to
        // write them.
        obj_dp_cmd_s *obj = reinterpret_cast<obj_dp_cmd_s *>(1);
        raw_dp_cmd_s *raw = reinterpret_cast<raw_dp_cmd_s *>(1);
        ASSERT_EQ(__sf_low_power_pack_dp(answer, &obj, &raw), 0);
        // The records outlive the answer.
        cJSON_Delete(answer);
        // No usable object DP must mean a null pointer, not a record with a count of 0.
        if (c.obj.empty()) {
            EXPECT_EQ(obj, nullptr);
        } else {
            ASSERT_NE(obj, nullptr);
            EXPECT_EQ(obj->cmd_src, 0);
            EXPECT_EQ(obj->cmd_tp, 0);
            EXPECT_EQ(obj->cid, nullptr);
            EXPECT_EQ(obj->mbid, nullptr);
            EXPECT_EQ(entries(obj), c.obj);
            for (u32 i = 0; i < obj->dps_cnt; ++i) {
                EXPECT_EQ(obj->dps[i].time_stamp, 0u);
            }
        }
        if (c.raw_dpid < 0) {
            EXPECT_EQ(raw, nullptr);
        } else {
            ASSERT_NE(raw, nullptr);
            EXPECT_EQ(raw->dpid, c.raw_dpid);
            EXPECT_EQ(raw->cid, nullptr);
            // Built from data and len, so a wrong length fails as well as wrong bytes.
            EXPECT_EQ(std::vector<u8>(raw->data, raw->data + raw->len), c.raw);
        }
        // One release each; anything else would show as a leak.
        Free(obj);
        Free(raw);
    }
}

// Two string DPs with the same id stay two entries, and their texts must lie within the record's
// own block, because a single Free releases it.
TEST_F(LowPowerPack, StringValuesLiveInsideTheRecord)
{
    cJSON *answer = cJSON_Parse(R"(["{\"3\":\"first\"}","{\"3\":\"second text\"}"])");
    ASSERT_NE(answer, nullptr);
    obj_dp_cmd_s *obj = nullptr;
    raw_dp_cmd_s *raw = nullptr;
    ASSERT_EQ(__sf_low_power_pack_dp(answer, &obj, &raw), 0);
    cJSON_Delete(answer);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->dps_cnt, 2u);
    const char *begin = reinterpret_cast<const char *>(obj);
    // The end of the block if the texts follow the entries: &obj->dps[2] is just past the second
    // entry, then come 5 + 11 characters and two terminators, 18 bytes.
    const char *end = reinterpret_cast<const char *>(&obj->dps[2]) + strlen("first") + strlen("second text") + 2;
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_GE(obj->dps[i].value.dp_str, begin);
        EXPECT_LT(obj->dps[i].value.dp_str, end);
    }
    EXPECT_STREQ(obj->dps[0].value.dp_str, "first");
    EXPECT_STREQ(obj->dps[1].value.dp_str, "second text");
    Free(obj);
}

TEST_F(LowPowerPack, ArgumentsAndEnumLog)
{
    obj_dp_cmd_s *obj = nullptr;
    raw_dp_cmd_s *raw = nullptr;
    cJSON *answer = cJSON_Parse(R"(["{\"4\":\"huge\"}"])");
    EXPECT_EQ(__sf_low_power_pack_dp(nullptr, &obj, &raw), -2);
    EXPECT_EQ(__sf_low_power_pack_dp(answer, nullptr, &raw), -2);
    EXPECT_EQ(__sf_low_power_pack_dp(answer, &obj, nullptr), -2);
    // Starts after the refused calls, so the count belongs to the next call alone. That call
    // returns 0: a skipped enum text is no error, it just leaves no record.
    vexo_test::LogCapture log;
    EXPECT_EQ(__sf_low_power_pack_dp(answer, &obj, &raw), 0);
    EXPECT_EQ(log.count("dp enum value[huge] invalid"), 1);
    EXPECT_EQ(obj, nullptr);
    cJSON_Delete(answer);

    u8 ids[] = {1};
    EXPECT_EQ(sf_dp_low_power_query(nullptr, 1, &obj, &raw), -2);
    EXPECT_EQ(sf_dp_low_power_query(ids, 1, nullptr, &raw), -2);
    EXPECT_EQ(sf_dp_low_power_query(ids, 1, &obj, nullptr), -2);
}

}  // namespace
