// The gateway's start over a real record store: what it does with stored
// records that fit or no longer fit what the host declares, its argument
// checks, and what it registers on success.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>

#include "gw_cloud_cfg.h"
#include "gw_intf.h"
#include "gw_prod.h"
#include "gw_test_reset.h"
#include "netcfg_module.h"
#include "store_dir.h"
#include "timer_task.h"
#include "timer_task_priv.h"
#include "uni_module.h"
#include "vexo_iot_com_api.h"
#include "vexo_ws_db.h"
#include "ws_db_fields.h"
#include "ws_db_gw.h"

namespace
{

// What the host declares in most starts below. Stored records are built from the same values, so a
// test creates a mismatch by changing a single argument.
constexpr char kPk[] = "pk0123456789abcd";
constexpr char kFk[] = "fk0123456789abcd";
constexpr char kSw[] = "1.2.3";

// One store directory serves the whole suite, so records outlive a test unless SetUp deletes them.
vexo_test::StoreDir *dir = nullptr;

// Returns the gateway to "not started": what a started gateway registered
// is released, so the next start registers anew.
void stop_gateway()
{
    vexo_test::gw_test_stop_gateway();
}

gw_init_info_s info_of(u8 abi, u8 mthd, u8 start_md)
{
    // Fields not set here stay zero.
    gw_init_info_s info = {};
    info.abi = abi;
    info.mthd = mthd;
    info.wf_start_md = start_md;
    return info;
}

// Every test starts with a stopped gateway, no gateway records and no pairing module. The tests
// then store the records they need, start the gateway and compare its state in memory, the stored
// records and the number of resets.
class GwStart : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        dir = new vexo_test::StoreDir();
        ASSERT_EQ(vexo_iot_init_params((dir->path() + "/").c_str(), nullptr), 0);
    }
    static void TearDownTestSuite()
    {
        // The gateway is stopped before the directory object that backs its store goes away.
        stop_gateway();
        (void)netcfg_module_uninit();
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        // Tests that walk a table call this again for each row. A start on a gateway that is
        // already running changes nothing, so without the stop the later rows would test nothing.
        stop_gateway();
        vexo_test::gw_test_delete_records();
        (void)netcfg_module_uninit();
    }

    // A stored gateway that fits abi 1, method 1, start mode 1 and the
    // keys above, unactivated and in smart pairing.
    static void store_fitting(const char *fk = kFk)
    {
        gw_base_if_s bi = {};
        strcpy(bi.uuid, "uuid0001");
        strcpy(bi.auth_key, "authkey0001");
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        gw_wsm_s wsm = {};
        wsm.nc_tp = GW_NC_TP_SMART;
        ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
        const char mode[] = "1";
        // The mode is stored as text with its terminator, so two bytes are written.
        ASSERT_EQ(wd_common_write("wf_start_md", reinterpret_cast<const u8 *>(mode), sizeof(mode)), 0);
        // The helper supplies a description with this abi, product key and version; the firmware
        // key, device version and type are then set to what start() declares by default.
        gw_desc_if_s di = vexo_test::gw_test_current_desc(GW_ABI_GW_WITH_DPS, kPk, kSw);
        strcpy(di.firmware_key, fk);
        strcpy(di.dev_sw_ver, kSw);
        di.tp = 7;
        ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
        gw_actv_if_s ai = {};
        strcpy(ai.time_z, "+08:00");  // marks the record a reset must keep
        ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    }

    // The defaults match what store_fitting writes, so a start without arguments finds records
    // that fit.
    static i32 start(const char *pk = kPk, const char *fk = kFk, u8 tp = 7, u8 mthd = 1)
    {
        const gw_init_info_s info = info_of(GW_ABI_GW_WITH_DPS, mthd, GW_WF_START_SMART);
        return gw_cntl_init(&info, pk, fk, kSw, kSw, tp, nullptr, 0);
    }
};

TEST_F(GwStart, StoredRecordsAgainstWhatTheHostDeclares)
{
    struct Case {
        const char *name;
        const char *stored_fk;
        const char *pk;
        const char *fk;
        u8 tp;
        u8 mthd;
        bool reset;
    };
    // Case is ignored in the firmware key, but a key that is no longer given counts as a mismatch
    // just as another key does. In the last row method 0 still accepts the smart pairing that is
    // stored.
    const Case cases[] = {
        {"everything fits", kFk, kPk, kFk, 7, 1, false},
        {"firmware key in other case fits", kFk, kPk, "FK0123456789ABCD", 7, 1, false},
        {"other firmware key", kFk, kPk, "fkOTHER", 7, 1, true},
        {"firmware key no longer given", kFk, kPk, nullptr, 7, 1, true},
        {"other product key", kFk, "pkOTHER", kFk, 7, 1, true},
        {"other device type", kFk, kPk, kFk, 8, 1, true},
        {"method 0 with a stored smart pairing fits", kFk, kPk, kFk, 7, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        store_fitting(c.stored_fk);
        // The reset counter keeps running across rows and tests, so only the difference around the
        // start is compared.
        const u32 resets = timer_task::reset_calls();
        ASSERT_EQ(start(c.pk, c.fk, c.tp, c.mthd), 0);
        EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_INITED), 1);
        EXPECT_EQ(timer_task::reset_calls() - resets, c.reset ? 1u : 0u);
        gw_desc_if_s di = {};
        ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
        // After a reset the description is written anew from the declaration: the row with pkOTHER
        // must read back pkOTHER, while a row without a reset keeps the stored key.
        EXPECT_STREQ(di.product_key, c.reset ? c.pk : kPk);
        gw_actv_if_s ai = {};
        ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
        EXPECT_STREQ(ai.time_z, "+08:00");  // a factory reset keeps the activation record
    }
}

// The OEM flag the host sets before start-up survives the start's clearing
// of the record.
TEST_F(GwStart, OemFlagSetBeforeStartIsKept)
{
    // Both values are tried, 0 after 1, so neither a start that clears the flag nor one that sets
    // it would pass.
    for (const i32 oem : {1, 0}) {
        SCOPED_TRACE(oem);
        SetUp();
        store_fitting();
        gw_oem_set(oem);
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(is_gw_oem(), oem);
    }
}

TEST_F(GwStart, MissingWorkStateResetsIntoThePairingOfTheStartMode)
{
    store_fitting();
    // Only the work state is removed; identity, description and activation stay. The start has to
    // recover with one reset instead of failing.
    wd_common_delete("gw_wsm");
    const gw_init_info_s info = info_of(GW_ABI_GW_WITH_DPS, 0, GW_WF_START_AP);
    const u32 resets = timer_task::reset_calls();
    ASSERT_EQ(gw_cntl_init(&info, kPk, kFk, kSw, kSw, 7, nullptr, 0), 0);
    EXPECT_EQ(timer_task::reset_calls() - resets, 1u);
    // Method 0 with the soft-AP start mode gives soft-AP pairing. It has to appear in memory, in
    // the newly written record and in the registered handler alike.
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, GW_NC_TP_AP);
    gw_wsm_s wsm = {};
    ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
    EXPECT_EQ(wsm.nc_tp, GW_NC_TP_AP);
    EXPECT_NE(netcfg_module_get_handler(NETCFG_AP), nullptr) << "soft-AP pairing is registered";
    EXPECT_EQ(netcfg_module_get_handler(NETCFG_SMART), nullptr);
}

TEST_F(GwStart, MissingOrIncompleteIdentityFailsAndALaterStartRunsAgain)
{
    // Two failures with the same code: first there is no identity record at all, then one that has
    // a uuid but no auth key.
    EXPECT_EQ(start(), -6914);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NO_IDENTITY);
    gw_base_if_s bi = {};
    strcpy(bi.uuid, "uuid0001");
    ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    EXPECT_EQ(start(), -6914);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_INITED), 0);
    // 0xFFFF is the id of a message that is not registered. The failed start must stop before it
    // registers anything.
    EXPECT_EQ(get_gw_cntl()->msg_net_conn, 0xFFFF);  // nothing registered

    // No stop_gateway comes in between: a failed start must leave the gateway able to start as
    // soon as the identity is there.
    store_fitting();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_INITED), 1);
}

TEST_F(GwStart, ArgumentsAreCheckedBeforeAnythingChanges)
{
    store_fitting();
    // All five attributes carry a valid version, so their count is the only reason to refuse them.
    gw_attr_s attrs[5] = {};
    for (gw_attr_s &a : attrs) {
        strcpy(a.ver, "1.0.0");
    }
    const gw_init_info_s abi1 = info_of(GW_ABI_GW_WITH_DPS, 1, 1);
    const gw_init_info_s abi0 = info_of(GW_ABI_SINGLE_DEV, 1, 1);
    // Each of these calls spoils one argument and gets -2: no info, no product key, no version, a
    // malformed version, a malformed device version, or five attributes.
    EXPECT_EQ(gw_cntl_init(nullptr, kPk, kFk, kSw, kSw, 7, nullptr, 0), -2);
    EXPECT_EQ(gw_cntl_init(&abi1, nullptr, kFk, kSw, kSw, 7, nullptr, 0), -2);
    EXPECT_EQ(gw_cntl_init(&abi1, kPk, kFk, nullptr, kSw, 7, nullptr, 0), -2);
    EXPECT_EQ(gw_cntl_init(&abi1, kPk, kFk, "not.a.version.x", kSw, 7, nullptr, 0), -2);
    EXPECT_EQ(gw_cntl_init(&abi1, kPk, kFk, kSw, "bad", 7, nullptr, 0), -2);
    EXPECT_EQ(gw_cntl_init(&abi1, kPk, kFk, kSw, kSw, 7, attrs, 5), -2);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_INITED), 0);
    // A single device keeps no attributes, so their count is not examined.
    EXPECT_EQ(gw_cntl_init(&abi0, kPk, kFk, kSw, kSw, 7, attrs, 5), 0);
}

TEST_F(GwStart, SuccessRegistersEveryMessageAndTimerMessageAndASecondStartChangesNothing)
{
    store_fitting();
    ASSERT_EQ(start(), 0);
    gw_cntl_s *g = get_gw_cntl();
    // Each id must have moved away from 0xFFFF. A message added to the control record needs an
    // entry here to be covered.
    for (msg_id id : {g->msg_lowpower, g->msg_smt_cfg, g->msg_nw_cfg_stop, g->msg_ap_cfg, g->msg_ap_cfg_stop,
                      g->msg_nw_cfg, g->msg_net_conn, g->msg_actived, g->msg_upload_log, g->msg_unregister,
                      g->msg_unactive, g->msg_dev_unregister}) {
        EXPECT_NE(id, 0xFFFF);
    }
    for (tm_msg_s *tm : {g->tm_short, g->tm_long, g->tm_connect_monitor, g->tm_mod_common_ap, g->tm_get_url_cfg,
                         g->tm_gw_register, g->tm_gw_actv, g->tm_pskkey_get, g->tm_gw_if_sync, g->tm_dev_bind,
                         g->tm_dev_if_sync, g->tm_rst_log, g->tm_ug_cfg, g->tm_get_dev_list, g->tm_dev_delete}) {
        EXPECT_NE(tm, nullptr);
    }
    // Smart pairing was running: the registry holds smart pairing alone.
    EXPECT_EQ(get_netcfg_register_count(), 1);
    EXPECT_NE(netcfg_module_get_handler(NETCFG_SMART), nullptr);
    // The handler and one message id are remembered, because the second start must leave exactly
    // these in place and not register equal ones again.
    netcfg_method_s *smart = netcfg_module_get_handler(NETCFG_SMART);
    const msg_id net_conn = g->msg_net_conn;
    // A product key that would reset a stopped gateway has no effect on a running one: the start
    // returns 0 and keeps everything.
    EXPECT_EQ(start("pkOTHER"), 0);
    EXPECT_EQ(g->msg_net_conn, net_conn);
    EXPECT_EQ(get_netcfg_register_count(), 1);
    EXPECT_EQ(netcfg_module_get_handler(NETCFG_SMART), smart);
}

}  // namespace

namespace
{

// Names the record whose read fails; null lets every read through.
const char *failing_key = nullptr;

// Passes straight to the real store. Only reads of one key fail in this test, so a wrong delete or
// rewrite would really happen and be noticed.
i32 save(const char *key, const wd_utils_field_s *fields, u32 count)
{
    return wd_utils_serialize_save(key, fields, count);
}
i32 restore(const char *key, wd_utils_field_s *fields, u32 count)
{
    if (failing_key != nullptr && strcmp(key, failing_key) == 0) {
        return -18;  // the store could not be read; the record may be fine
    }
    return wd_utils_serialize_restore(key, fields, count);
}
// Has static storage, so the pointer handed to set_store_ops stays valid while it is installed;
// passing null there puts the normal store back.
constexpr vexo::gw::StoreOps kFailingReads = {save, wd_common_write, restore};

// A read error of the store fails the start and leaves every record as it
// was, so the next start finds them again.
TEST_F(GwStart, StoreReadFailureFailsTheStartAndDeletesNothing)
{
    // A product key that no longer fits would reset the gateway, were the
    // read error taken for a bad record (the activation record is read
    // after that check, so it is read with the fitting key).
    const std::pair<const char *, const char *> cases[] = {{"gw_wsm", "pkOTHER"}, {"gw_di", "pkOTHER"}, {"gw_ai", kPk}};
    for (const auto &[key, pk] : cases) {
        SCOPED_TRACE(key);
        SetUp();
        store_fitting();
        const u32 resets = timer_task::reset_calls();
        // The fault goes in after the records are stored and is taken out before the checks, so it
        // affects the start and nothing else.
        failing_key = key;
        vexo::gw::set_store_ops(&kFailingReads);
        EXPECT_EQ(start(pk), -18);
        vexo::gw::set_store_ops(nullptr);
        failing_key = nullptr;
        EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_INITED), 0);
        // The failed read must not count as a bad record: no reset, and both the product key and
        // the time zone are still the ones stored.
        EXPECT_EQ(timer_task::reset_calls(), resets);
        gw_desc_if_s di = {};
        ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
        EXPECT_STREQ(di.product_key, kPk);
        gw_actv_if_s ai = {};
        ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
        EXPECT_STREQ(ai.time_z, "+08:00");
        EXPECT_EQ(start(), 0);  // the retry finds everything in place
    }
}

}  // namespace

#include "vexo_iot_base_api.h"
#include "vexo_iot_wifi_api.h"
#include "vexo_iot_wired_wifi_api.h"

namespace
{

// A work state whose stat marks it; the identity setters clear it only
// when the identity changed.
void mark_work_state()
{
    // The rest of the record is zero; the tests look only at stat.
    gw_wsm_s wsm = {};
    wsm.stat = GW_WSM_REGISTERED;
    ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
}

u8 stored_stat()
{
    gw_wsm_s wsm = {};
    // 0xFF means that no record could be read, which keeps a missing record apart from a stored
    // stat.
    return wd_gw_wsm_read(&wsm) == 0 ? wsm.stat : 0xFF;
}

TEST_F(GwStart, IdentitySettersRewriteOnlyWhatChanged)
{
    char uuid[] = "uuid0001";
    char key[] = "authkey0001";
    char ssid[] = "ap-name";
    char pass[] = "ap-pass";
    gw_prod_info_s info = {uuid, key, ssid, pass};
    ASSERT_EQ(vexo_iot_set_wf_gw_prod_info(&info), 0);
    // The mark is set after the first call, which itself stores a new identity. From here on stat
    // is the probe: it stays registered while a setter sees no change and falls back to
    // unregistered once it sees one.
    mark_work_state();
    ASSERT_EQ(vexo_iot_set_wf_gw_prod_info(&info), 0);
    EXPECT_EQ(stored_stat(), GW_WSM_REGISTERED) << "the same identity again writes nothing";

    // The same identity without the soft-AP texts goes to all three setters. Only the last treats
    // the missing name as a change, so it has to come last; after it the mark is gone.
    gw_prod_info_s no_ap = {uuid, key, nullptr, nullptr};
    ASSERT_EQ(vexo_iot_set_wf_gw_prod_info(&no_ap), 0);
    EXPECT_EQ(stored_stat(), GW_WSM_REGISTERED) << "Wi-Fi: a soft-AP text left out is no change";
    ASSERT_EQ(vexo_iot_set_gw_prod_info(&no_ap), 0);
    EXPECT_EQ(stored_stat(), GW_WSM_REGISTERED) << "wired: only uuid and key count";
    ASSERT_EQ(vexo_iot_set_wired_wifi_gw_prod_info(&no_ap), 0);
    EXPECT_EQ(stored_stat(), GW_WSM_UNREGISTERED) << "wired and Wi-Fi: a stored soft-AP name left out is a change";

    // The previous call dropped the soft-AP texts and the mark. Both are put back, so that the new
    // password is the only difference in the next call.
    ASSERT_EQ(vexo_iot_set_wf_gw_prod_info(&info), 0);
    mark_work_state();
    char other_pass[] = "ap-pass-2";
    gw_prod_info_s new_pass = {uuid, key, ssid, other_pass};
    ASSERT_EQ(vexo_iot_set_wf_gw_prod_info(&new_pass), 0);
    EXPECT_EQ(stored_stat(), GW_WSM_UNREGISTERED);

    char long_uuid[] = "uuid-of-thirty-characters-xxx";
    gw_prod_info_s cut = {long_uuid, key, nullptr, nullptr};
    ASSERT_EQ(vexo_iot_set_wf_gw_prod_info(&cut), 0);
    gw_base_if_s bi = {};
    ASSERT_EQ(wd_gw_base_if_read(&bi), 0);
    // The text has 29 characters and the record keeps the first 25, "uuid-of-thirty-characters". A
    // long uuid is cut and not refused.
    EXPECT_EQ(std::string(bi.uuid), std::string(long_uuid).substr(0, 25));

    // A uuid without a key is refused with -2, and so is a missing info.
    gw_prod_info_s bad = {uuid, nullptr, nullptr, nullptr};
    EXPECT_EQ(vexo_iot_set_wf_gw_prod_info(&bad), -2);
    EXPECT_EQ(vexo_iot_set_gw_prod_info(nullptr), -2);
}

// Empty callbacks; the test compares their addresses after the start.
void on_state(u8) {}
void on_dev_del(const char *) {}

TEST_F(GwStart, FamiliesStartTheGatewayAndRegisterTheHostCallbacksAfterwards)
{
    // Before a start each of these has nothing to act on and returns -1.
    EXPECT_EQ(vexo_iot_gw_reset(), -1);
    EXPECT_EQ(vexo_iot_wf_gw_unactive(), -1);
    EXPECT_EQ(vexo_iot_wired_wifi_gw_reset(), -1);

    char uuid[] = "uuid0001";
    char key[] = "authkey0001";
    gw_prod_info_s info = {uuid, key, nullptr, nullptr};
    ASSERT_EQ(vexo_iot_set_gw_prod_info(&info), 0);
    iot_cbs_intf_s cbs = {};
    cbs.gw_state_cb = on_state;
    gw_cbs_intf_s gw_cbs = {};
    gw_cbs.gw_dev_del_cb = on_dev_del;

    // The same call with the sub-device callbacks succeeds below, so their absence alone causes
    // the -2.
    EXPECT_EQ(vexo_iot_gw_init(&cbs, nullptr, kPk, kSw, nullptr, 0), -2);
    EXPECT_EQ(vexo_iot_wired_wifi_gw_init(1, 1, 1, &cbs, &gw_cbs, kPk, kSw, nullptr, 0), -2);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_INITED), 0);

    ASSERT_EQ(vexo_iot_gw_init(&cbs, &gw_cbs, kPk, kSw, nullptr, 0), 0);
    // The family fixes the abi: this one gives a pure gateway, the SoC function below a single
    // device and the last one a gateway with data points of its own.
    EXPECT_EQ(get_gw_ability(), GW_ABI_PURE_GW);
    iot_cbs_intf_s got = {};
    gw_cntl_copy_cbs(&got);
    EXPECT_EQ(got.gw_state_cb, on_state);
    gw_cbs_intf_s got_gw = {};
    gw_cntl_copy_gw_cbs(&got_gw);
    EXPECT_EQ(got_gw.gw_dev_del_cb, on_dev_del);

    // Without Wi-Fi in the network mode the pairing method and start mode
    // stay 0 whatever the host passed.
    stop_gateway();
    // Network mode 0 is the first argument; the 3 and 4 behind it are the method and start mode
    // that must both read back as 0.
    ASSERT_EQ(vexo_iot_wired_wifi_soc_dev_init_param(0, 3, 4, &cbs, nullptr, kPk, kSw), 0);
    EXPECT_EQ(get_gw_cntl()->mthd, 0);
    EXPECT_EQ(get_gw_cntl()->wf_start_md, 0);
    EXPECT_EQ(get_gw_ability(), GW_ABI_SINGLE_DEV);

    // Needed before each further family, because a start on a running gateway would return 0 and
    // keep the old abi.
    stop_gateway();
    ASSERT_EQ(vexo_iot_wf_gw_dev_init_param(1, 1, &cbs, &gw_cbs, nullptr, kPk, kSw, nullptr, 0), 0);
    EXPECT_EQ(get_gw_cntl()->mthd, 1);
    EXPECT_EQ(get_gw_ability(), GW_ABI_GW_WITH_DPS);
}

}  // namespace

#include "gw_dev_cntl.h"
#include "log_capture.h"
#include "ws_db_dev.h"

namespace
{

// Differs from kSw in the last number only, which is enough to count as new firmware.
constexpr char kNewSw[] = "1.2.4";

// An activated pure gateway (it does not bind itself as a device) whose
// stored description says cadv.
void store_activated_gw(const char *cadv = "1.0.3", u8 stat = GW_WSM_ACTIVATED)
{
    gw_base_if_s bi = {};
    strcpy(bi.uuid, "uuid0001");
    strcpy(bi.auth_key, "authkey0001");
    ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    // The caller picks stat; the rest looks like a gateway that has joined a network, with pairing
    // closed and ssid and token stored.
    gw_wsm_s wsm = {};
    wsm.nc_tp = GW_NC_TP_SMART_CLOSED;
    wsm.stat = stat;
    strcpy(wsm.ssid, "home");
    strcpy(wsm.token, "tok00001");
    ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
    gw_desc_if_s di = vexo_test::gw_test_current_desc(GW_ABI_PURE_GW, kPk, kSw);
    strcpy(di.firmware_key, kFk);
    strcpy(di.cadv, cadv);
    ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
    gw_actv_if_s ai = {};
    strcpy(ai.key, "seckey0000000001");
    strcpy(ai.lckey, "lckey00000000001");
    strcpy(ai.h_url.addr, "http://a.example");
    strcpy(ai.mq_url.addr, "mq.example");
    strcpy(ai.time_z, "+08:00");
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
}

i32 start_pure(const char *pk, const char *fk, const char *sw, u8 tp = 0)
{
    const gw_init_info_s info = info_of(GW_ABI_PURE_GW, 1, GW_WF_START_SMART);
    // A pure gateway declares no device version, so that argument is null here and accepted.
    return gw_cntl_init(&info, pk, fk, sw, nullptr, tp, nullptr, 0);
}

// The stored decimal text under key, or "" when there is none.
std::string stored_text(const char *key)
{
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(key, &data, &len) != 0 || data == nullptr) {
        return "";
    }
    // strnlen stops at the terminator or at len, so the text is read correctly whether or not a
    // terminator was stored. The copy is made before the buffer goes back to the store.
    std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), len));
    wd_common_free_data(data);
    return s;
}

// An attr_tp of 0 means no attributes. The schema id names no stored schema, so a device made with
// bind 1 cannot load one, while a device with bind 0 does not need it.
dev_desc_if_s sub_dev(const char *id, u8 tp, i32 bind, u8 attr_tp = 0)
{
    dev_desc_if_s d = {};
    strcpy(d.id, id);
    strcpy(d.sw_ver, "1.0.0");
    strcpy(d.pk, "subpk00000000001");
    strcpy(d.s_id, "nosuchschema");
    d.tp = tp;
    d.bind = bind;
    if (attr_tp != 0) {
        d.attr_num = 1;
        d.attr[0].tp = attr_tp;
        strcpy(d.attr[0].ver, "1.0.0");
    }
    return d;
}

void write_dev(const dev_desc_if_s &d)
{
    ASSERT_EQ(wd_dev_if_write(&d), 0);
}

dev_desc_if_s stored_dev(const char *id)
{
    dev_desc_if_s out = {};
    // The read starts at index 1 and moves the index on by itself; a non-zero result ends the
    // walk.
    i32 index = 1;
    dev_desc_if_s d = {};
    while (wd_dev_if_read(&index, &d) == 0) {
        if (strcmp(d.id, id) == 0) {
            out = d;
        }
    }
    // An id that is not stored gives an all-zero record, so the comparisons in the tests fail and
    // nothing has to be checked for null.
    return out;
}

TEST_F(GwStart, StrideKeepsTheActivationOfAGatewayWhoseFirmwareChanged)
{
    struct Case {
        const char *name;
        const char *sw;
        const char *pk;
        std::string stored_stride;
        bool reset;
    };
    // New firmware keeps the activation. It stores is_stride "1" if the product key changed as
    // well and "0" if the keys are the same. A new product key under unchanged firmware is an
    // ordinary mismatch: one reset, and nothing stored under is_stride.
    const Case cases[] = {
        {"new firmware and product key", kNewSw, "pkNEW0000000000", "1", false},
        {"new firmware, same keys", kNewSw, kPk, "0", false},
        {"same firmware, new product key", kSw, "pkNEW0000000000", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        store_activated_gw();
        const u32 resets = timer_task::reset_calls();
        ASSERT_EQ(start_pure(c.pk, kFk, c.sw), 0);
        EXPECT_EQ(timer_task::reset_calls() - resets, c.reset ? 1u : 0u);
        EXPECT_EQ(stored_text("is_stride"), c.stored_stride);
        EXPECT_EQ(gw_cntl_get_wsm_stat(), c.reset ? GW_WSM_UNREGISTERED : GW_WSM_ACTIVATED);
        if (c.stored_stride == "1") {
            // Asserted because the next lines read through the pointer.
            ASSERT_NE(gw_get_new_pid_key(), nullptr);
            EXPECT_STREQ(gw_get_new_pid_key(), c.pk);
            // The firmware key sits at the fixed offset 17, however long the product key is: the
            // one in this row has 15 characters.
            EXPECT_STREQ(gw_get_new_pid_key() + 17, kFk);
        }
    }
}

TEST_F(GwStart, OldSubDeviceDescriptionsTakeTheNewTypes)
{
    // The stored cadv 1.0.2 is older than the 1.0.3 the gateway writes, and that makes the start
    // convert the sub-device records.
    store_activated_gw("1.0.2", GW_WSM_UNREGISTERED);
    write_dev(sub_dev("sub-a", 1, 0, 2));
    write_dev(sub_dev("sub-b", 5, 0));
    write_dev(sub_dev("sub-c", 7, 0, 1));
    const u32 resets = timer_task::reset_calls();
    ASSERT_EQ(start_pure(kPk, kFk, kSw, 3), 0);
    EXPECT_EQ(timer_task::reset_calls(), resets);
    // Traced through the three records: type 1 becomes 9 and its attribute type 2 becomes 3, type
    // 5 becomes 1, and type 7 has no new value, so its attribute type 1 is not converted either.
    EXPECT_EQ(stored_dev("sub-a").tp, 9);
    EXPECT_EQ(stored_dev("sub-a").attr[0].tp, 3);
    EXPECT_EQ(stored_dev("sub-b").tp, 1);
    EXPECT_EQ(stored_dev("sub-c").tp, 7) << "an unknown type leaves the record as it was";
    EXPECT_EQ(stored_dev("sub-c").attr[0].tp, 1);
    gw_desc_if_s di = {};
    gw_cntl_copy_desc_if(&di);
    // With the conversion done the description carries the new cadv, so the next start does not
    // convert again. It also takes the declared type 3 and is marked for sync.
    EXPECT_STREQ(di.cadv, "1.0.3");
    EXPECT_EQ(di.tp, 3);
    EXPECT_EQ(di.sync, 1);
    // Sub-device records are removed here so that a later test's start does not load them.
    wd_dev_if_delete_all();
}

TEST_F(GwStart, ASubDeviceThatNoLongerBindsIsSkipped)
{
    store_activated_gw("1.0.3", GW_WSM_REGISTERED);
    // Bound with DPs, but its schema is gone: it cannot come back.
    write_dev(sub_dev("sub-broken", 3, 1));
    // Not bound, so it needs no schema and must load although the other record fails.
    write_dev(sub_dev("sub-fine", 3, 0));
    // Must exist before the start, whose log lines it collects.
    vexo_test::LogCapture log;
    const u32 resets = timer_task::reset_calls();
    ASSERT_EQ(start_pure(kPk, kFk, kSw), 0);
    EXPECT_EQ(timer_task::reset_calls(), resets) << "one device costs no factory reset";
    EXPECT_EQ(gw_cntl_get_wsm_stat(), GW_WSM_REGISTERED);
    EXPECT_GT(log.count("lc_bind_device_pk_init err:"), 0);
    // A device found this way is given back with put_dev_cntl.
    dev_cntl_s *fine = get_dev_cntl("sub-fine");
    EXPECT_NE(fine, nullptr);
    put_dev_cntl(fine);
    EXPECT_EQ(get_dev_cntl("sub-broken"), nullptr);
    EXPECT_STREQ(stored_dev("sub-broken").id, "sub-broken") << "its record stays for a later start";
    wd_dev_if_delete_all();
}

}  // namespace
