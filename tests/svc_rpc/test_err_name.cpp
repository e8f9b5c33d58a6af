// The table that names host-visible result codes: each general code and each
// named code of the RPC headers has its name, and a code without one is
// "UNKNOWN". The linkage, assisted-pairing, CoAP and carrier-report calls
// return the general codes, and their own names keep the values the calls
// always returned.
#include <gtest/gtest.h>

#include <string>

#include "base_rpc_com.h"
#include "json_rpc.h"
#include "lan_rpc.h"
#include "operator_ctcc.h"
#include "rpc_udp.h"
#include "scene_linkage.h"
#include "vexo_coap_helper.h"
#include "vexo_err.h"

namespace {

struct NamedCode {
    const char *row;
    i32 code;
    const char *name;
};

class ErrName : public ::testing::TestWithParam<NamedCode> {};

TEST_P(ErrName, NamesTheCode)
{
    EXPECT_STREQ(vexo_err_name(GetParam().code), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrName,
                         ::testing::Values(NamedCode{"ok", OPRT_OK, "OPRT_OK"},
                                           NamedCode{"com_error", OPRT_COM_ERROR, "OPRT_COM_ERROR"},
                                           NamedCode{"invalid_parm", OPRT_INVALID_PARM, "OPRT_INVALID_PARM"},
                                           NamedCode{"malloc_failed", OPRT_MALLOC_FAILED, "OPRT_MALLOC_FAILED"},
                                           NamedCode{"not_json", OPRT_NOT_JSON, "OPRT_NOT_JSON"},
                                           NamedCode{"json_member_invalid", OPRT_JSON_MEMBER_INVALID,
                                                     "OPRT_JSON_MEMBER_INVALID"},
                                           NamedCode{"no_reply", RPC_NO_REPLY, "RPC_NO_REPLY"},
                                           NamedCode{"error_reply", RPC_ERROR_REPLY, "RPC_ERROR_REPLY"},
                                           NamedCode{"expired", BRC_REQUEST_EXPIRED, "BRC_REQUEST_EXPIRED"},
                                           NamedCode{"jrpc_invalid", JRPC_INVALID_REQUEST, "JRPC_INVALID_REQUEST"},
                                           NamedCode{"jrpc_method", JRPC_METHOD_NOT_FOUND, "JRPC_METHOD_NOT_FOUND"},
                                           NamedCode{"jrpc_parse", JRPC_PARSE_ERROR, "JRPC_PARSE_ERROR"},
                                           NamedCode{"unknown_negative", -12345, "UNKNOWN"},
                                           NamedCode{"unknown_positive", 1, "UNKNOWN"},
                                           NamedCode{"unknown_min", INT32_MIN, "UNKNOWN"}),
                         [](const ::testing::TestParamInfo<NamedCode> &info) { return std::string(info.param.row); });

// The values callers and peers compare with stay what they were.
static_assert(OPRT_NOT_JSON == -8, "linkage: text not JSON");
static_assert(OPRT_JSON_MEMBER_INVALID == -9, "linkage, assisted pairing: member missing");
static_assert(JRPC_NO_MEMBER == OPRT_JSON_MEMBER_INVALID, "JSON-RPC's missing member is the general one");
static_assert(LINKAGE_NO_CONDITION == -1, "linkage: no condition watches the device");
static_assert(LINKAGE_COND_NOT_EVALUATED == -2, "linkage: condition not evaluated");
static_assert(VX_COAP_TOO_MANY_PENDING == -3, "CoAP: confirmable requests waiting");
static_assert(CTCC_REPLY_UNREADABLE == -6, "carrier report: reply unreadable");

// The calls' own names keep the values they always returned.
TEST(ErrNameFrameCheck, ValuesUnchanged)
{
    EXPECT_EQ(BRC_FRAME_MALFORMED, -1);
    EXPECT_EQ(BRC_FRAME_BAD_SUM, -2);
    EXPECT_EQ(BRC_FRAME_BAD_MAC, -3);
    EXPECT_EQ(RPC_CALL_FAILED, -3);
    EXPECT_EQ(LAN_RPC_NO_NODE, -6);
    EXPECT_EQ(JRPC_NOT_BUILT, -7);
    EXPECT_EQ(JRPC_NO_MEMBER, -9);
    EXPECT_EQ(brc_frame_check(nullptr, 0, nullptr), BRC_FRAME_MALFORMED);
}

}  // namespace
