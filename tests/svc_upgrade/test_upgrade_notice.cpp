// Protocol-15 notices end to end through the service: the extended state
// around the cloud call and the callbacks, failures reported with status 4
// and sequence items, the firmware record from the answer with the URL
// chosen by the gateway's URL/TLS mode, and the pre-callback's say.
#include <gtest/gtest.h>
#include <string.h>

#include "svc_upgrade_priv.h"
#include "upgrade_env.h"
#include "wait_until.h"

namespace upg_test
{
namespace
{

using cloud_sim::Firmware;
using vexo_test::wait_until;

using UpgradeNotice = UpgradeTest;

// 64 characters, exactly the length the HMAC field keeps, with capitals at the end so that a
// change of case on the way to the record would show.
const char *const kHmac = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

// The baseline answer: a complete full package with no differential fields. Tests clear or add
// single fields on a copy, so a different outcome comes from that one change.
Firmware full_fw()
{
    Firmware f;
    f.url = "http://fw.example/full.bin";
    f.size = "123456";
    f.hmac = kHmac;
    f.version = "1.2.4";
    return f;
}

// The stalled answer holds the cloud call open so that the state can be read in the middle of it.
// The state is checked right after the notice, while the request waits, inside the callback and
// after everything has settled.
TEST_F(UpgradeNotice, GatewayStateIsThreeFromTheNoticeUntilTheCallbackReturned)
{
    cloud_sim::Answer stall;
    stall.fault = cloud_sim::Fault::kStall;
    stall.result = cloud_sim::firmware_result(full_fw());
    stall.times = 1;
    sim->script(cloud_sim::kUpgradeGetApi, stall);
    ASSERT_EQ(notice(R"({"firmwareType":0})"), 0);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_GW_UPGRADING);
    // Waits until the request has arrived; without this, the next check might still see the stage
    // before the cloud call.
    ASSERT_TRUE(wait_until([&] { return count(cloud_sim::kUpgradeGetApi) == 1; }));
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_GW_UPGRADING);
    sim->release_stalls();
    settle();
    ASSERT_EQ(seen().gw().size(), 1u);
    // The state stored with the callback, unlike the live one read further down, which must be
    // normal again by then.
    const GwCall c = seen().gw()[0];
    EXPECT_EQ(c.ext_stat, GW_EXT_STAT_GW_UPGRADING);
    EXPECT_STREQ(c.fw.fw_url, "http://fw.example/full.bin");
    EXPECT_EQ(c.fw.file_size, 123456u);
    EXPECT_STREQ(c.fw.fw_hmac, kHmac);
    EXPECT_STREQ(c.fw.sw_ver, "1.2.4");
    EXPECT_EQ(c.fw.silent, 0);
    EXPECT_EQ(c.fw.diff, 0u);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    EXPECT_EQ(bodies(cloud_sim::kUpgradeGetApi)[0], R"({"type":0})");
    EXPECT_EQ(count(cloud_sim::kUpgradeStatusApi), 0);
}

// The notice's cid and firmwareType come out as subId and type in the query. The empty gateway
// list shows that the cid alone decides which callback gets the record.
TEST_F(UpgradeNotice, SubDeviceNoticeHoldsStateFourAndReachesTheDeviceCallback)
{
    script(cloud_sim::kUpgradeGetApi, cloud_sim::firmware_result(full_fw()), 1);
    ASSERT_EQ(notice(R"({"firmwareType":3,"cid":"sub0000001"})"), 0);
    settle();
    ASSERT_EQ(seen().dev().size(), 1u);
    EXPECT_EQ(seen().dev()[0].dev_id, "sub0000001");
    EXPECT_EQ(seen().dev()[0].ext_stat, GW_EXT_STAT_DEV_UPGRADING);
    EXPECT_EQ(seen().dev()[0].fw.tp, 3);
    EXPECT_TRUE(seen().gw().empty());
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    EXPECT_EQ(bodies(cloud_sim::kUpgradeGetApi)[0], R"({"subId":"sub0000001","type":3})");
}

// Everything but the size is valid, so the failure can come from nothing else. The cloud call
// itself succeeds here and the record fails afterwards.
cloud_sim::Answer answer_without_size()
{
    Firmware f = full_fw();
    f.size.clear();
    cloud_sim::Answer a;
    a.result = cloud_sim::firmware_result(f);
    a.times = 1;
    return a;
}

// The counterpart of the answer above: the call itself fails with an error code, so there is no
// firmware result to read.
cloud_sim::Answer cloud_error()
{
    cloud_sim::Answer a;
    a.error_code = "FIRMWARE_NOT_FOUND";
    a.error_msg = "scripted";
    a.times = 1;
    return a;
}

// One way for a notice to fail after it was accepted. The name becomes the suffix of the test's
// name, where gtest allows no spaces or dashes.
struct FailCase {
    const char *name;
    cloud_sim::Answer answer;
    std::vector<Item> items;  // besides 12
};

class UpgradeNoticeFails : public UpgradeTest, public ::testing::WithParamInterface<FailCase>
{
};

// The notice itself returns 0 because its own text is fine; the failure comes later and shows in
// the status report and the items.
TEST_P(UpgradeNoticeFails, ReportStatusFourAndReturnToNormal)
{
    sim->script(cloud_sim::kUpgradeGetApi, GetParam().answer);
    ASSERT_EQ(notice(R"({"firmwareType":2})"), 0);
    settle();
    EXPECT_TRUE(seen().gw().empty());
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    ASSERT_EQ(bodies(cloud_sim::kUpgradeStatusApi).size(), 1u);
    EXPECT_EQ(bodies(cloud_sim::kUpgradeStatusApi)[0], R"({"type":2,"upgradeStatus":4})");
    for (const Item &i : GetParam().items) {
        EXPECT_TRUE(seen().has_item(i.id, i.value)) << "item " << int(i.id) << ":" << i.value;
    }
    // Item 12 must close the sequence with a non-zero value, whose exact number is left open. The
    // total rules out extra items: NoSize gives two, 10 and then 12, and CloudRefuses gives 12
    // alone.
    const auto items = seen().items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().id, 12);
    EXPECT_NE(items.back().value, 0);
    EXPECT_EQ(items.size(), GetParam().items.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Notice, UpgradeNoticeFails,
                         ::testing::Values(FailCase{"NoSize", answer_without_size(), {{10, -1}}},
                                           FailCase{"CloudRefuses", cloud_error(), {}}),
                         [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

TEST_F(UpgradeNotice, MalformedNoticesChangeNothing)
{
    // Goes straight to the handler because the whole message is malformed; the two notices below
    // vary the data alone.
    cJSON *no_data = cJSON_Parse(R"({"protocol":15,"t":1})");
    EXPECT_EQ(vexo::upgrade::notice_handler(no_data), -2);
    cJSON_Delete(no_data);
    EXPECT_EQ(notice(R"({"cid":"x"})"), -9);
    // A number in quotes is refused just like a missing type; it is not converted.
    EXPECT_EQ(notice(R"({"firmwareType":"0"})"), -9);
    settle();
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    EXPECT_EQ(count(cloud_sim::kUpgradeGetApi), 0);
}

// Reads the activation data, changes the mode and writes it all back, so the other activation
// fields keep their values.
void set_url_mode(u8 mode)
{
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    ai.dy_tls_m = mode;
    gw_cntl_set_actv_if(&ai);
}

// One expected choice: the mode, whether the answer offers a differential package, and the URL
// that must end up in the record.
struct UrlCase {
    u8 mode;
    bool diff;
    const char *want;
};

// The differential answer is a copy of the full one with more fields, so it offers both packages
// and the test shows that the differential one wins. In mode 6 the verify URL is taken for both
// kinds, while size and HMAC still follow the package.
TEST_F(UpgradeNotice, UrlChoiceByModeForFullAndDifferentialPackages)
{
    Firmware f = full_fw();
    f.https_url = "https://fw/full";
    f.psk_url = "psk://fw/full";
    f.https_verify_url = "https://verify/any";
    Firmware d = f;
    d.diff_url = "http://fw/diff";
    d.diff_size = "77";
    d.diff_hmac = "ab";
    d.https_diff_url = "https://fw/diff";
    d.psk_diff_url = "psk://fw/diff";
    const std::vector<UrlCase> rows = {
        {0, false, "https://fw/full"}, {1, false, "http://fw.example/full.bin"}, {2, false, "psk://fw/full"},
        {3, false, "psk://fw/full"},   {4, false, "https://fw/full"},            {5, false, "https://fw/full"},
        {6, false, "https://verify/any"}, {0, true, "https://fw/diff"},          {1, true, "http://fw/diff"},
        {2, true, "psk://fw/diff"},    {3, true, "psk://fw/diff"},               {4, true, "https://fw/diff"},
        {6, true, "https://verify/any"},
    };
    for (const UrlCase &row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + (row.diff ? " diff" : " full"));
        // notice_fill is not given the mode, so it has to be in the activation data before the
        // call.
        set_url_mode(row.mode);
        cJSON *answer = cJSON_Parse(cloud_sim::firmware_result(row.diff ? d : f).c_str());
        vexo::upgrade::UgReq req{};
        // Set before the fill and checked after it: the type in the record comes from the request,
        // not from the answer.
        req.tp = 5;
        ASSERT_EQ(vexo::upgrade::notice_fill(answer, &req), 0);
        // The answer is freed before the record is read, which works because the record holds its
        // own copies of the texts.
        cJSON_Delete(answer);
        EXPECT_STREQ(req.fw.fw_url, row.want);
        EXPECT_EQ(req.fw.diff, row.diff ? 1u : 0u);
        EXPECT_EQ(req.fw.file_size, row.diff ? 77u : 123456u);
        EXPECT_STREQ(req.fw.fw_hmac, row.diff ? "ab" : kHmac);
        EXPECT_EQ(req.fw.tp, 5);
    }
    // Diff URL and HMAC without a diff size: a full package.
    set_url_mode(1);
    // Two of the three differential fields are not enough. The record must then take the full
    // package's URL, not mix the two.
    Firmware partial = full_fw();
    partial.diff_url = "http://fw/diff";
    partial.diff_hmac = "ab";
    cJSON *answer = cJSON_Parse(cloud_sim::firmware_result(partial).c_str());
    vexo::upgrade::UgReq req{};
    ASSERT_EQ(vexo::upgrade::notice_fill(answer, &req), 0);
    cJSON_Delete(answer);
    EXPECT_EQ(req.fw.diff, 0u);
    EXPECT_STREQ(req.fw.fw_url, "http://fw.example/full.bin");
}

// Cutting is no failure, as the fill still returns 0. The URL has 9 + 400 = 409 characters and
// keeps 255, the 13-character version keeps its first 10, and the HMAC goes from 80 to 64.
TEST_F(UpgradeNotice, OverlongTextsAreCutToTheirFields)
{
    Firmware f = full_fw();
    f.url = "http://x/" + std::string(400, 'u');
    f.version = "1.2.3.4.5.6.7";
    f.hmac = std::string(80, 'a');
    cJSON *answer = cJSON_Parse(cloud_sim::firmware_result(f).c_str());
    vexo::upgrade::UgReq req{};
    ASSERT_EQ(vexo::upgrade::notice_fill(answer, &req), 0);
    cJSON_Delete(answer);
    EXPECT_EQ(strlen(req.fw.fw_url), 255u);
    EXPECT_STREQ(req.fw.sw_ver, "1.2.3.4.5.");
    EXPECT_EQ(strlen(req.fw.fw_hmac), 64u);
}

TEST_F(UpgradeNotice, PreCallbackThatTakesTheRecordKeepsItFromTheHost)
{
    // Static so that the lambdas can reach it without a capture, since one with a capture does not
    // convert to a function pointer. Being static it outlives the test, hence the reset below for
    // repeated runs in one process.
    static std::atomic<int> pre_calls{0};
    pre_calls = 0;
    ASSERT_EQ(vexo_svc_upgrade_register_pre_cb([](int *handled, const fw_ug_info_s *) {
                  ++pre_calls;
                  *handled = 1;
              }),
              0);
    // Two answers, one for each of the next two notices; the third notice gets its own script
    // further down.
    script(cloud_sim::kUpgradeGetApi, cloud_sim::firmware_result(full_fw()), 2);
    ASSERT_EQ(notice(R"({"firmwareType":1})"), 0);
    settle();
    EXPECT_EQ(pre_calls.load(), 1);
    EXPECT_TRUE(seen().gw().empty());
    // Not taken: the host's callback gets it.
    ASSERT_EQ(vexo_svc_upgrade_register_pre_cb([](int *handled, const fw_ug_info_s *) {
                  // Counts as well, so the total of 2 shows that this callback was asked and let
                  // the record pass, not that it was skipped.
                  ++pre_calls;
                  *handled = 0;
              }),
              0);
    ASSERT_EQ(notice(R"({"firmwareType":1})"), 0);
    settle();
    EXPECT_EQ(pre_calls.load(), 2);
    EXPECT_EQ(seen().gw().size(), 1u);
    // Activation puts the built-in one in place, which leaves types other
    // than 0 to the host.
    ASSERT_EQ(vexo_svc_upgrade_active(), 0);
    script(cloud_sim::kUpgradeGetApi, cloud_sim::firmware_result(full_fw()), 1);
    ASSERT_EQ(notice(R"({"firmwareType":1})"), 0);
    settle();
    // Still 2: activation replaced the counting callback, so the third record reached the host
    // without passing through it.
    EXPECT_EQ(pre_calls.load(), 2);
    EXPECT_EQ(seen().gw().size(), 2u);
}

}  // namespace
}  // namespace upg_test
