// Shared pieces of the HTTP client suites (see http_client_env.h).
#include "http_client_env.h"

#include <mbedtls/base64.h>
#include <mbedtls/x509_crt.h>
#include <signal.h>

#include "faulty_net.h"
#include "http_test_server.h"
#include "kvs.h"
#include "mem_pool.h"
#include "runtime_base.h"
#include "store_dir.h"
#include "vexo_settings.h"
#include "vexo_tls.h"

namespace vexo_test
{
namespace
{

// Sixteen single characters and no NUL, so sizeof is the key length handed to kvs_init.
constexpr u8 kStoreKey[16] = {'h', 't', 't', 'p', '-', 't', 'e', 's', 't', '-', 's', 't', 'o', 'r', 'e', '!'};

std::string der_of(const std::string &pem_path)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::string der;
    // Anything but 0 means that at least one certificate failed to parse, and the result is then
    // empty. For a file with several, raw holds just the first.
    if (mbedtls_x509_crt_parse_file(&crt, pem_path.c_str()) == 0) {
        der.assign(reinterpret_cast<const char *>(crt.raw.p), crt.raw.len);
    }
    mbedtls_x509_crt_free(&crt);
    return der;
}

std::string base64(const std::string &bytes)
{
    // Room for the padded text and its NUL, rounded up: 4 bytes need 8 characters plus the NUL,
    // and this gives 4 * 2 + 1 = 9. The length reported in n leaves out the NUL, so the resize
    // drops it.
    std::string out(4 * (bytes.size() / 3 + 1) + 1, '\0');
    size_t n = 0;
    mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out.data()), out.size(), &n,
                          reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    out.resize(n);
    return out;
}

void write_key(const std::string &key, const std::string &value)
{
    // A failed ASSERT returns from this helper only; the caller carries on with the failure
    // recorded.
    ASSERT_EQ(
        kvs_write(key.c_str(), reinterpret_cast<const u8 *>(value.data()), static_cast<u32>(value.size())),
        0);
}

}  // namespace

void HttpClientTest::SetUpTestSuite()
{
    // The set-up may run again for another suite built on this fixture, while the runtime and the
    // store are started once per process.
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    // Writing to a connection the peer has closed would otherwise end the test process; with this
    // the write fails with an error.
    signal(SIGPIPE, SIG_IGN);
    start_runtime_base();
    ASSERT_EQ(vexo_tls_init(nullptr), 0);
    // Goes after the runtime start, which could put the Linux table back over it.
    FaultyNet::install();
    // The CA list as endpoint discovery stores it: the count in a 5-byte
    // NUL-filled field, each entry as Base64 DER with its NUL. Nothing
    // else is trusted.
    static StoreDir store_dir;
    ASSERT_EQ(kvs_init((store_dir.path() + "/").c_str(), kStoreKey, sizeof(kStoreKey)), 0);
    // The explicit length keeps the four NULs; built from the literal alone, the string would stop
    // after "1".
    write_key("tls_ca_cnt", std::string("1\0\0\0\0", 5));
    write_key("tls_ca0", base64(der_of(HttpTestServer::pki_path("ca.pem"))) + '\0');
    vexo_settings_set("tls.builtin_ca", "");
    vexo_tls_load_der_info();
}

void HttpClientTest::SetUp()
{
    FaultyNet::reset();
    // reset() leaves the socket count alone, so each test is measured against its own starting
    // value.
    sockets_before_ = FaultyNet::open_sockets();
}

void HttpClientTest::TearDown()
{
    // Lifts the faults and lets held receivers go even when the test ended early, so they don't
    // reach the next one.
    FaultyNet::reset();
    EXPECT_EQ(FaultyNet::open_sockets(), sockets_before_) << "a connection was left open";
}

i32 collect_body(http_inf_resp_s *resp)
{
    // The request's user pointer must be a CollectedReply that outlives the call.
    auto *out = static_cast<CollectedReply *>(resp->user);
    out->status = resp->status_code;
    out->chunked = resp->is_chunked;
    out->content_len = resp->content_len;
    // No length, no chunks and no reading until close means there is no body, so recv is not
    // called.
    if (resp->content_len == 0 && resp->is_chunked == 0 && resp->session->until_close == 0) {
        return out->result;  // the header ended the response
    }
    u8 buf[4096];
    for (;;) {
        // Zero ends the body and returns the result preset by the test, which lets it choose what
        // the callback reports. A negative value is returned as it is, with the bytes read so far
        // left in the body.
        const i32 n = resp->recv(resp->session, buf, sizeof(buf));
        if (n == 0) {
            return out->result;
        }
        if (n < 0) {
            return n;
        }
        out->body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
}

i32 manager_get(http_session_s *s, u32 flags, std::string *body, const char *path)
{
    http_req_s req{};
    req.method = HTTP_GET;
    req.version = HTTP_VER_1_1;
    req.url = path;
    // Each later step runs only while ret is 0, so the first failure is what the caller gets, and
    // body is then left unchanged.
    i32 ret = http_send(s, &req, flags);
    const http_resp_hdr_s *hdr = nullptr;
    if (ret == 0) {
        ret = http_receive(s, &hdr);
    }
    u8 *data = nullptr;
    if (ret == 0) {
        ret = http_receive_data(s, hdr, &data);
    }
    if (ret == 0) {
        // Copies up to the first NUL, so this suits text replies, not binary ones.
        body->assign(reinterpret_cast<char *>(data));
    }
    Free(data);
    return ret;
}

ScopedSetting::ScopedSetting(const char *name, const char *value) : name_(name)
{
    vexo_settings_set(name, value);
}

ScopedSetting::~ScopedSetting()
{
    // Sets null rather than the value from before, so a nested setting of the same name does not
    // bring the outer one back.
    vexo_settings_set(name_, nullptr);
}

}  // namespace vexo_test
