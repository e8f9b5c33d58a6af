// The DP engine's test bench: the engine started once on the test tick, a
// recording stand-in for the cloud message layer, recording host callbacks,
// and a gateway plus one sub-device bound from a schema.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gw_dev_cntl.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"

namespace dp_test
{

constexpr const char *kGwId = "gw00000000000001";
constexpr const char *kSubId = "sub0000000000001";

// DPs of both schemas: 1 bool, 2 value 0..100, 3 string (32), 4 enum
// low/mid/high, 5 bitmap, 6 raw, 7 read-only bool, 8 write-only bool.
extern const char *const kSchema;

struct Publish {
    i32 protocol;
    u32 serial;
    std::string text;
    mqtt_pub_result_cb cb;
    void *context;
};

struct HostCmd {
    u8 src;
    u8 tp;
    std::string cid;  // "(null)" for NULL
    std::string mbid;
    std::vector<obj_dp_s> dps;
    std::vector<std::string> texts;  // string values, per entry ("" otherwise)
};

struct RawCmd {
    u8 src;
    u8 dpid;
    std::string cid;
    std::vector<u8> data;
};

// What the fakes saw; every member behind mu.
struct Seen {
    std::mutex mu;
    std::vector<Publish> pubs;
    std::vector<HostCmd> cmds;
    std::vector<RawCmd> raws;
    std::vector<std::pair<std::string, std::vector<u8>>> queries;
    std::vector<i32> handlers;
};
Seen &seen();

// How the fake message layer answers a QoS-1 publish: held for complete(),
// acknowledged or failed through the callback, or refused at once (-1, no
// callback, as a full send table refuses).
enum class Ack { Hold, Ok, Fail, Refuse };
extern std::atomic<Ack> g_ack;
extern std::atomic<i32> g_conn;
extern std::atomic<u8> g_nw;
// What the fake answers when asked for its send room (-1: not known).
extern std::atomic<i32> g_room;
// While set, the fake keeps a reference of every report message it is
// given (kept_reports(), released by release_kept()), so that a test can
// count the references the engine still holds.
extern std::atomic<bool> g_keep_reports;
std::vector<rfc_data_s *> kept_reports();
void release_kept();
// The recording table.
const sf_mqc_ops_s &fake_ops();

// Runs the held result callback of publish i.
void complete(size_t i, i32 result);
size_t pub_count();
Publish pub(size_t i);
std::string text_arg(const char *s);

// Binds a device from a schema (tp 0 is the gateway's own kind).
void bind_device(const std::string &id, const char *schema = kSchema, u8 tp = 1);

class DpTest : public ::testing::Test
{
   protected:
    void SetUp() override;
    void TearDown() override;

    // Posts a command and waits until "cmmod" handled it.
    void command(const std::string &json, u8 src = DP_CMD_MQ);
    // Waits until every earlier message on "cmmod" ran.
    void flush();
    dp_cntl_s &dp(const char *dev, u8 id);
    u8 state(const char *dev, u8 id);
};

}  // namespace dp_test
