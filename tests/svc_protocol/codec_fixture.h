// The codec's configuration under a test's control and a fixed clock: every
// test starts from versions 2.2 / 3.3, a known local key, an empty replay
// table with the time check off, and POSIX time kNow that does not move.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_protocol.h"
#include "fake_clock.h"
#include "mem_pool.h"
#include "mqc_replay.h"
#include "runtime_base.h"
#include "uni_time.h"

namespace codec_test
{

constexpr u32 kNow = 1700000000;
inline const std::string kKey = "0123456789abcdef";

// What the installed reader hands out.
inline com_protocol_cfg_s &cfg()
{
    static com_protocol_cfg_s c{};
    return c;
}

inline void read_cfg(com_protocol_cfg_s *out)
{
    *out = cfg();
}

inline void set_versions(const char *pv, const char *lpv)
{
    std::strncpy(cfg().pv, pv, sizeof cfg().pv - 1);
    std::strncpy(cfg().lpv, lpv, sizeof cfg().lpv - 1);
}

inline void set_key(const std::string &key)
{
    std::memset(cfg().lckey, 0, sizeof cfg().lckey);
    key.copy(cfg().lckey, sizeof cfg().lckey - 1);
}

// The sign prefix of a direction.
inline const char *prefix_of(u8 cmd)
{
    return cmd == COM_PROTOCOL_CMD_MQ ? "pv=" : "lpv=";
}

struct Packed {
    i32 rc;
    std::vector<u8> bytes;
    bool nul_after;  // text forms: a NUL follows the bytes
};

// key nullptr: the entry that reads the configured key; else the one that
// takes the key given.
inline Packed pack(u8 cmd, const std::string &json, i32 protocol, i32 sequence, bool text_form = false,
                   const char *key = nullptr)
{
    u8 *out = nullptr;
    i32 len = -1;
    const i32 rc = key == nullptr ? pack_data_with_cmd(cmd, json.c_str(), protocol, sequence, &out, &len)
                                  : pack_data_with_cmd_key(cmd, json.c_str(), protocol, sequence, key, &out, &len);
    Packed p{rc, {}, false};
    if (p.rc == 0) {
        p.bytes.assign(out, out + len);
        p.nul_after = text_form && out[len] == '\0';
        Free(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return p;
}

struct Parsed {
    i32 rc;
    std::string text;
};

// Hands the bytes over as the receivers do: followed by a NUL.
inline Parsed parse(u8 cmd, const std::vector<u8> &payload, const char *key = nullptr)
{
    std::vector<char> buf(payload.begin(), payload.end());
    buf.push_back('\0');
    char *out = nullptr;
    const u32 len = static_cast<u32>(payload.size());
    const i32 rc = key == nullptr ? parse_data_with_cmd(cmd, buf.data(), len, &out)
                                  : parse_data_with_cmd_key(cmd, buf.data(), len, key, &out);
    Parsed p{rc, {}};
    if (p.rc == 0) {
        p.text = out;
        Free(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return p;
}

inline Parsed parse(u8 cmd, const std::string &payload, const char *key = nullptr)
{
    return parse(cmd, std::vector<u8>(payload.begin(), payload.end()), key);
}

class CodecTest : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        vexo_test::start_runtime_base();
        vexo_test::fake_clock_install(1000000);
    }
    static void TearDownTestSuite() { vexo_test::fake_clock_uninstall(); }
    void SetUp() override
    {
        cfg() = com_protocol_cfg_s{};
        set_versions("2.2", "3.3");
        set_key(kKey);
        com_protocol_set_cfg_reader(read_cfg);
        ASSERT_EQ(mqc_replay_init(), 0);
        uni_time_set_posix(kNow, TIME_SOURCE_CLOUD);
    }
    void TearDown() override { com_protocol_set_cfg_reader(nullptr); }
};

}  // namespace codec_test
