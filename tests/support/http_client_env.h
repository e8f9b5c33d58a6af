// What the HTTP client suites share: a fixture that brings up the runtime,
// the TLS adapter and a counting network table, trusts the test CA only
// through the stored CA list, and checks after each test that no socket
// the library opened is left open; and a response callback that collects
// the body.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http_inf.h"

namespace vexo_test
{

class HttpClientTest : public ::testing::Test
{
   protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    int sockets_before_ = 0;
};

// What collect_body saw of a response.
struct CollectedReply {
    std::string body;
    u32 status = 0;
    i32 chunked = 0;
    u32 content_len = 0;
    i32 result = 0;  // collect_body returns this unless a read failed
};

// Reads the whole body into the CollectedReply that resp->user points to:
// the last read's error, or the reply's result.
i32 collect_body(http_inf_resp_s *resp);

// One GET on a session of the session manager: send, header and the whole
// body. 0 with the body, or the result of the first step that failed.
i32 manager_get(http_session_s *s, u32 flags, std::string *body, const char *path = nullptr);

// Sets a setting for the scope of the object and restores the default.
class ScopedSetting
{
   public:
    ScopedSetting(const char *name, const char *value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting &) = delete;
    ScopedSetting &operator=(const ScopedSetting &) = delete;

   private:
    const char *name_;
};

}  // namespace vexo_test
