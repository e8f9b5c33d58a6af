// JSON-RPC messages: printed forms, the classification table, selectors and
// binary members.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_rpc.h"
#include "log_capture.h"
#include "mem_pool.h"

namespace
{

// The printed text belongs to the caller and is copied before it is freed. If printing gives null
// the result is an empty string, so the comparison fails instead of reading a null pointer.
std::string printed(const jrpc_s &h)
{
    char *t = jrpc_print(&h);
    std::string s = t != nullptr ? t : "";
    Free(t);
    return s;
}

TEST(JsonRpc, PrintedFormsKeepMemberOrder)
{
    jrpc_s h = {};
    // The params object appears with the first write into it: the notification below has no writes
    // and prints without one. Members come out in the order they were added.
    ASSERT_EQ(jrpc_create_request(&h, "get", 7), 0);
    ASSERT_EQ(jrpc_write_int(&h, JRPC_PARAMS, "a", 1), 0);
    ASSERT_EQ(jrpc_write_string(&h, JRPC_PARAMS, "b", "x"), 0);
    EXPECT_EQ(printed(h), R"({"json_rpc":"2.0","id":7,"method":"get","params":{"a":1,"b":"x"}})");
    jrpc_delete(&h);

    jrpc_s n = {};
    ASSERT_EQ(jrpc_create_notification(&n, "ev"), 0);
    EXPECT_EQ(printed(n), R"({"json_rpc":"2.0","method":"ev"})");
    jrpc_delete(&n);

    jrpc_s r = {};
    ASSERT_EQ(jrpc_create_response(&r, 3), 0);
    ASSERT_EQ(jrpc_write_int(&r, JRPC_RESULT, "v", -5), 0);
    EXPECT_EQ(printed(r), R"({"json_rpc":"2.0","id":3,"result":{"v":-5}})");
    jrpc_delete(&r);

    const struct {
        i32 (*make)(jrpc_s *);
        const char *text;
    } errors[] = {
        {jrpc_make_parse_error_msg, R"({"json_rpc":"2.0","id":1,"error":{"code":-32700,"message":"Parse error"}})"},
        {jrpc_make_invalid_request_msg,
         R"({"json_rpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {jrpc_make_method_not_found_msg,
         R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    // The ready-made errors take no request id and print id 1. Each one builds a handle that has
    // to be deleted like any other.
    for (const auto &e : errors) {
        jrpc_s err = {};
        ASSERT_EQ(e.make(&err), 0);
        EXPECT_EQ(printed(err), e.text);
        EXPECT_EQ(err.kind, JRPC_ERROR);
        jrpc_delete(&err);
    }
}

// One text to classify, with the return code, the kind left in the handle and, where not null, a
// log line to wait for.
struct ParseCase {
    const char *name;
    const char *text;
    i32 rc;
    i32 kind;
    const char *log;
};

class Classify : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(Classify, Table)
{
    const ParseCase &c = GetParam();
    vexo_test::LogCapture logs;
    jrpc_s h = {};
    EXPECT_EQ(jrpc_parse(&h, c.text), c.rc);
    EXPECT_EQ(h.kind, c.kind);
    // A failed parse leaves no tree behind. The handle is still passed to jrpc_delete at the end,
    // so deleting must accept one whose root is null.
    if (c.rc != 0) {
        EXPECT_EQ(h.root, nullptr);
    }
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.wait_for(c.log, 2000)) << c.log;
    }
    jrpc_delete(&h);
}

// Text that is not JSON gives -32700; JSON of the wrong shape gives -32600. A result marks a
// response and an error member marks an error, each needing an id. Otherwise an id marks a
// request, which needs a method, and a method without an id marks a notification. The version
// member is spelled "json_rpc", so the usual "jsonrpc" is refused.
INSTANTIATE_TEST_SUITE_P(
    JsonRpc, Classify,
    ::testing::Values(
        ParseCase{"Response", R"({"json_rpc":"2.0","id":7,"result":{}})", 0, JRPC_RESPONSE, nullptr},
        ParseCase{"ResponseWithMethod", R"({"json_rpc":"2.0","id":7,"result":{},"method":"m"})", -32600,
                  JRPC_NOT_PARSED, "jrpc response parse failed"},
        ParseCase{"Request", R"({"json_rpc":"2.0","id":2,"method":"m"})", 0, JRPC_REQUEST, nullptr},
        ParseCase{"RequestWithoutMethod", R"({"json_rpc":"2.0","id":2})", -32600, JRPC_NOT_PARSED,
                  "jrpc request parse failed"},
        ParseCase{"Notification", R"({"json_rpc":"2.0","method":"m","params":{}})", 0, JRPC_NOTIFICATION, nullptr},
        ParseCase{"Error", R"({"json_rpc":"2.0","id":1,"error":{"code":-1,"message":"x"}})", 0, JRPC_ERROR, nullptr},
        ParseCase{"ErrorWithoutMessage", R"({"json_rpc":"2.0","id":1,"error":{"code":-1}})", -32600, JRPC_NOT_PARSED,
                  "jrpc error response miss err_code or err_msg"},
        ParseCase{"ErrorWithoutId", R"({"json_rpc":"2.0","error":{"code":-1,"message":"x"}})", -32600,
                  JRPC_NOT_PARSED, "jrpc error response parse failed"},
        ParseCase{"PublishedVersionName", R"({"jsonrpc":"2.0","id":1,"method":"m"})", -32600, JRPC_NOT_PARSED,
                  "jrpc cannot find"},
        ParseCase{"OtherVersion", R"({"json_rpc":"1.0","id":1,"method":"m"})", -32600, JRPC_NOT_PARSED,
                  "jrpc version is not 2.0"},
        ParseCase{"NothingToClassify", R"({"json_rpc":"2.0"})", -32600, JRPC_NOT_PARSED, nullptr},
        ParseCase{"NotJson", "{nope", -32700, JRPC_NOT_PARSED, nullptr}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

TEST(JsonRpc, RequestWithoutIdParsesAsNotification)
{
    jrpc_s h = {};
    // An id of -1 leaves the id member out, and without it the parser takes the message for a
    // notification. The text is parsed after its handle is deleted, so it must not depend on that
    // handle.
    ASSERT_EQ(jrpc_create_request(&h, "m", -1), 0);
    char *t = jrpc_print(&h);
    jrpc_delete(&h);
    jrpc_s p = {};
    EXPECT_EQ(jrpc_parse(&p, t), 0);
    EXPECT_EQ(p.kind, JRPC_NOTIFICATION);
    Free(t);
    jrpc_delete(&p);
}

TEST(JsonRpc, SelectorMismatches)
{
    vexo_test::LogCapture logs;
    jrpc_s req = {};
    ASSERT_EQ(jrpc_create_request(&req, "m", 1), 0);
    // Writing to a part the message kind does not have gives -7, as does selector 9, which names
    // no part. The binary writer reports the same mismatch as -1, so callers cannot compare both
    // writers with one code.
    EXPECT_EQ(jrpc_write_int(&req, JRPC_RESULT, "a", 1), -7);
    EXPECT_EQ(jrpc_write_binary(&req, JRPC_RESULT, "a", reinterpret_cast<const u8 *>("ab"), 2), -1);
    EXPECT_EQ(jrpc_write_int(&req, 9, "a", 1), -7);
    jrpc_delete(&req);

    jrpc_s resp = {};
    ASSERT_EQ(jrpc_create_response(&resp, 1), 0);
    const char *s = nullptr;
    // A missing part and a missing member both read as -9; the log line is what tells them apart.
    // Asking for the method or the error of a response gives -2 instead.
    EXPECT_EQ(jrpc_read_string(&resp, JRPC_PARAMS, "a", &s), -9);
    EXPECT_TRUE(logs.wait_for("jrpc read params node failed", 2000));
    EXPECT_EQ(jrpc_read_string(&resp, JRPC_RESULT, "missing", &s), -9);
    const char *method = nullptr;
    EXPECT_EQ(jrpc_read_method(&resp, &method), -2);
    i32 code = 0;
    EXPECT_EQ(jrpc_read_error(&resp, &code, nullptr), -2);
    jrpc_delete(&resp);
}

TEST(JsonRpc, ReadsBackMembersAndError)
{
    jrpc_s h = {};
    ASSERT_EQ(jrpc_parse(&h, R"({"json_rpc":"2.0","id":4,"method":"m","params":{"n":-3,"s":"t"}})"), 0);
    i32 n = 0;
    const char *s = nullptr;
    const char *m = nullptr;
    // The strings read here are not freed by the test, and they are used before jrpc_delete.
    EXPECT_EQ(jrpc_read_int(&h, JRPC_PARAMS, "n", &n), 0);
    EXPECT_EQ(n, -3);
    EXPECT_EQ(jrpc_read_string(&h, JRPC_PARAMS, "s", &s), 0);
    EXPECT_STREQ(s, "t");
    EXPECT_EQ(jrpc_read_method(&h, &m), 0);
    EXPECT_STREQ(m, "m");
    jrpc_delete(&h);

    jrpc_s e = {};
    ASSERT_EQ(jrpc_parse(&e, R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"), 0);
    i32 code = 0;
    const char *msg = nullptr;
    EXPECT_EQ(jrpc_read_error(&e, &code, &msg), 0);
    EXPECT_EQ(code, -32601);
    EXPECT_STREQ(msg, "Method not found");
    jrpc_delete(&e);
}

TEST(JsonRpc, BinaryRoundTripAndShortBase64)
{
    const u8 data[4] = {0x00, 0xFF, 0x10, 0x7F};
    jrpc_s h = {};
    ASSERT_EQ(jrpc_create_response(&h, 1), 0);
    ASSERT_EQ(jrpc_write_binary(&h, JRPC_RESULT, "b", data, 4), 0);
    const char *text = nullptr;
    ASSERT_EQ(jrpc_read_string(&h, JRPC_RESULT, "b", &text), 0);
    // Base64 turns each 3 bytes into 4 characters. Four bytes need two groups, 8 characters, and
    // the second group holds a single byte, hence the two padding signs.
    EXPECT_EQ(strlen(text), 8u);
    EXPECT_EQ(std::string(text).substr(6), "==");
    u8 *out = nullptr;
    u16 len = 0;
    // The decoded buffer belongs to the handle: it must not be freed here, nor used after the next
    // binary read or jrpc_delete.
    ASSERT_EQ(jrpc_read_binary(&h, JRPC_RESULT, "b", &out, &len), 0);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(memcmp(out, data, 4), 0);
    // A second read replaces the first buffer; the handle frees the last.
    ASSERT_EQ(jrpc_read_binary(&h, JRPC_RESULT, "b", &out, &len), 0);
    jrpc_delete(&h);

    // Texts that are not whole groups of four are refused before any read.
    for (const char *bad : {"", "Q", "QQ", "QUJD=", "QUJDRA"}) {
        jrpc_s p = {};
        const std::string msg = std::string(R"({"json_rpc":"2.0","id":1,"result":{"b":")") + bad + "\"}}";
        // The message itself is valid JSON with a string member, so parsing succeeds and the
        // refusal comes from the binary read, with the same -9 as a missing member.
        ASSERT_EQ(jrpc_parse(&p, msg.c_str()), 0);
        EXPECT_EQ(jrpc_read_binary(&p, JRPC_RESULT, "b", &out, &len), -9) << bad;
        jrpc_delete(&p);
    }
}

}  // namespace
