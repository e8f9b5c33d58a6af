// Values never reach the log: a marker written and read through every
// storage path, good and failing, appears in no captured line.
#include <string>

#include "kvs.h"
#include "kvs_test_util.h"
#include "log_capture.h"
#include "uni_log.h"
#include "mem_pool.h"
#include "vexo_uf_db.h"
#include "vexo_ws_db.h"

using namespace kvs_test;

namespace {

const std::string kMarker = "MARKER-7f3a-secret";

class SecretsInLogs : public StoreTest {};

TEST_F(SecretsInLogs, MarkerNeverLogged)
{
    // Every level is printed, so nothing escapes the check by its level.
    CreateLogManageAndInit(LOG_LEVEL_TRACE, 1024, [](const char *) {});
    SetLogManageAttr(LOG_LEVEL_TRACE);
    vexo_test::LogCapture capture;
    ASSERT_EQ(ws_db_init(kDir.c_str(), nullptr), 0);
    const auto *m = reinterpret_cast<const u8 *>(kMarker.data());
    const u32 mlen = static_cast<u32>(kMarker.size());

    ASSERT_EQ(kvs_write("plain", m, mlen), 0);
    ASSERT_EQ(kvs_write("plain", m, mlen), 0);
    u8 *v = nullptr;
    u32 len = 0;
    ASSERT_EQ(kvs_read("plain", &v, &len), 0);
    kvs_free_data(v);
    u32 index = 0;
    ASSERT_EQ(kvs_fuzzy_read("pla", &index, &v, &len), 0);
    kvs_free_data(v);

    char text[64];
    snprintf(text, sizeof(text), "%s", kMarker.c_str());
    u8 bytes[32] = {};
    memcpy(bytes, kMarker.data(), 16);
    wd_utils_field_s fields[] = {{"pass", WD_FT_TEXT, text, sizeof(text)}, {"raw", WD_FT_BYTES, bytes, 16}};
    ASSERT_EQ(wd_utils_serialize_save("record", fields, 2), 0);
    ASSERT_EQ(wd_utils_serialize_restore("record", fields, 2), 0);
    ASSERT_EQ(wd_user_param_write(m, static_cast<i32>(mlen)), 0);
    ASSERT_EQ(ws_db_ffs_keys_write(m, static_cast<i32>(mlen)), 0);
    // A record too long for its field, and text that is no JSON at all.
    char small[4];
    wd_utils_field_s tight[] = {{"pass", WD_FT_TEXT, small, sizeof(small)}};
    EXPECT_EQ(wd_utils_serialize_restore("record", tight, 1), -1);
    ASSERT_EQ(kvs_write("nojson", m, mlen), 0);
    EXPECT_EQ(wd_utils_serialize_restore("nojson", fields, 1), -8);
    EXPECT_EQ(wd_encrypt_if_read("x", bytes), -6);
    ASSERT_EQ(kvs_write("encrypt-x", m, mlen), 0);
    EXPECT_EQ(wd_encrypt_if_read("x", bytes), -8);

    // Damaged and refused values, the status dump, a restart with recovery.
    FakeFs::get().flip(kData, file_header().rec[0].start);
    EXPECT_EQ(kvs_read("plain", &v, &len), -19);
    EXPECT_EQ(simplekv_show_status(), 0);
    ManualSched::fire();
    ManualSched::run_jobs();
    ASSERT_EQ(ws_db_uninit(), 0);
    ASSERT_EQ(ws_db_init(kDir.c_str(), nullptr), 0);

    const std::string path = "/uf/secret";
    ASSERT_EQ(uf_kv_write(path.c_str(), m, static_cast<i32>(mlen)), 0);
    i32 ulen = 0;
    ASSERT_EQ(uf_kv_read(path.c_str(), &v, &ulen), 0);
    Free(v);

    ws_db_uninit();
    const auto lines = capture.lines();
    EXPECT_GT(lines.size(), 50u);
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(kMarker.substr(0, 12)), std::string::npos) << line;
    }
    // Neither the built-in key nor the data key is logged.
    EXPECT_EQ(capture.count("fdcecc916ef1d2ec"), 0);
}

}  // namespace
