// Verified downloads against the loopback server: ranges resumed after
// cuts, the data callback's contract, the check value (computed here
// independently with mbedtls) and the picture download.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "http_client_env.h"
#include "http_test_server.h"
#include "iot_httpc_download.h"
#include "log_capture.h"
#include "uni_dns_cache.h"

namespace vexo_test
{
namespace
{

// Initialised from a string literal, so the array also holds the closing zero byte: 19 bytes for
// an 18-character key.
constexpr u8 kDownloadKey[] = "download-check-key";
// Leaves the closing zero byte out of the key. Were it counted on one side only, the client and
// expected_check() would use different HMAC keys.
constexpr u32 kDownloadKeyLen = sizeof(kDownloadKey) - 1;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. A shorter file is
// a prefix of a longer one.
std::string random_file(size_t size)
{
    std::mt19937 gen(12345);
    std::string file(size, '\0');
    for (char &c : file) {
        c = static_cast<char>(gen());
    }
    return file;
}

// HMAC-SHA256(key, hex of SHA-256(file)), with upper- or lower-case hex.
std::string expected_check(const std::string &file, bool upper = true)
{
    // The last argument 0 selects SHA-256; 1 would select SHA-224.
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(file.data()), file.size(), digest, 0);
    // 64 digits and one zero byte. Each snprintf writes two digits and a terminator that the next
    // one overwrites; the last, at i = 31, fills hex[62] to hex[64].
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        snprintf(hex + 2 * i, 3, upper ? "%02X" : "%02x", digest[i]);
    }
    unsigned char mac[32];
    // The HMAC covers the 64 hex characters without the terminator, not the 32 raw digest bytes,
    // which is why the case of the digits changes the result.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), kDownloadKey, kDownloadKeyLen,
                    reinterpret_cast<const unsigned char *>(hex), 64, mac);
    // The length is given because the MAC is binary and may hold zero bytes.
    return std::string(reinterpret_cast<char *>(mac), 32);
}

// What the data callback saw. It keeps back the last `keep` bytes of every
// offer except the one that reaches the end of the file, and checks that
// each offer starts where the consumed bytes ended.
struct Sink {
    // Consumed bytes only. Its size is the offset the next offer must carry, so kept bytes must
    // not be added until they are consumed.
    std::string data;
    u32 keep = 0;
    // Hands each offer back whole, which leaves data and kept as they were.
    bool take_nothing = false;
    std::string kept;  // bytes left in the buffer last time
    int offset_errors = 0;
    int replay_errors = 0;  // kept bytes not offered again first
    int calls = 0;

    // Counts contract errors instead of asserting, so the transfer runs on and the test judges the
    // totals afterwards. With keep = 10, a first offer of 100 bytes adds 90 to data; the next
    // offer must then have offset 90 and begin with the 10 bytes left over.
    static i32 cb(void *ctx, u32 total, u32 offset, u8 *buf, u32 len, u32 *remain)
    {
        auto *sink = static_cast<Sink *>(ctx);
        ++sink->calls;
        if (offset != sink->data.size()) {
            ++sink->offset_errors;
        }
        // An offer shorter than the kept bytes cannot equal them and counts as an error too. On
        // the first call kept is empty and the comparison holds.
        if (std::string(reinterpret_cast<char *>(buf), std::min<size_t>(len, sink->kept.size())) !=
            sink->kept) {
            ++sink->replay_errors;
        }
        if (sink->take_nothing) {
            *remain = len;
            return 0;
        }
        // A total of 0 is never taken as a reached end. For a total of 1048576, an offer of 576
        // bytes at offset 1048000 is the last one, and it must be consumed whole or the file would
        // stay 10 bytes short.
        const bool last = total != 0 && offset + len == total;
        // The min() stops len - keep from wrapping around: with keep = 10 and an offer of 4 bytes,
        // all 4 are kept and nothing is consumed.
        const u32 keep = last ? 0 : std::min(sink->keep, len);
        sink->data.append(reinterpret_cast<char *>(buf), len - keep);
        sink->kept.assign(reinterpret_cast<char *>(buf) + len - keep, keep);
        *remain = keep;
        return 0;
    }
};

class DownloadTest : public HttpClientTest
{
   protected:
    // Lives as long as the fixture object, so it covers the whole test. Tests that go through
    // several tries would otherwise wait out the normal pause between them.
    ScopedSetting pause_{"http.download_retry_ms", "1"};
    // 32 bytes, the size of an HMAC-SHA256 result.
    u8 check_[32] = {};
};

TEST_F(DownloadTest, ResumesAfterTwoCutsWithEveryByteOnceAndInOrder)
{
    const std::string file = random_file(1 << 20);
    HttpTestServer server;
    std::atomic<int> served{0};
    server.set_handler([&](const HttpTestRequest &req) {
        HttpTestReply reply = serve_range(file, req);
        const int n = served++;
        if (n < 2) {
            // Counted from the start of the body, so the headers arrive whole. The first answer
            // yields bytes 0 to 299999, the second 200000 more from 300000 on, and the third is
            // left uncut to finish the file.
            reply.cut_after = reply.body_offset() + (n == 0 ? 300000 : 200000);
        }
        return reply;
    });
    Sink sink;
    // Makes the cuts fall while the callback still has bytes outstanding, so a resume that lost or
    // doubled them would show.
    sink.keep = 10;
    ASSERT_EQ(httpc_get_file_v10(server.url("/fw.bin").c_str(), 15360, Sink::cb, &sink, file.size(),
                                 kDownloadKey, kDownloadKeyLen, check_),
              0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the megabyte of binary data on
    // failure.
    EXPECT_TRUE(sink.data == file) << "got " << sink.data.size() << " bytes";
    EXPECT_EQ(sink.offset_errors, 0);
    EXPECT_EQ(sink.replay_errors, 0) << "kept bytes come again first";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(check_), 32), expected_check(file));
    // Tests the helper, not the download: if both spellings gave one value, the match above would
    // say nothing about the case of the digits.
    EXPECT_NE(expected_check(file), expected_check(file, false)) << "the hex case matters";
    const auto requests = server.requests();
    // Fatal, because the lines below index the list.
    ASSERT_EQ(requests.size(), 3u);
    // The end of a byte range is inclusive: 1 << 20 is 1048576 bytes, so the last one is 1048575.
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-1048575");
    // The resume counts received bytes, not consumed ones. The sink had taken at most 299990 by
    // then, and the 10 it kept must come from the client's buffer, not from the server again.
    EXPECT_EQ(requests[1].header("Range"), "bytes=300000-1048575");
    EXPECT_EQ(requests[2].header("Range"), "bytes=500000-1048575");
}

TEST_F(DownloadTest, RefusedFirstRangeFallsBackToOnePlainGet)
{
    const std::string file = random_file(5000);
    HttpTestServer server;
    // Gives the same whole-file 200 to both requests. The body of the first must be dropped:
    // handing over both would leave the sink with 10000 bytes instead of 5000.
    server.set_handler(
        [&](const HttpTestRequest &) { return HttpTestReply::make(200, file, "Accept-Ranges: none\r\n"); });
    Sink sink;
    ASSERT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 1024, Sink::cb, &sink, file.size(), kDownloadKey,
                                 kDownloadKeyLen, check_),
              0);
    EXPECT_TRUE(sink.data == file);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(check_), 32), expected_check(file));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Asking for a range again would meet the same refusal.
    EXPECT_FALSE(requests[1].has_header("Range"));
}

TEST_F(DownloadTest, RangeRefusedAfterDataFailsInsteadOfRepeatingTheFile)
{
    const std::string file = random_file(5000);
    HttpTestServer server;
    std::atomic<int> served{0};
    server.set_handler([&](const HttpTestRequest &req) {
        // Only the first answer honours the range. It stops after 1000 bytes, so the client has
        // handed over data when the second request comes back with the file from its start.
        if (served++ == 0) {
            HttpTestReply reply = serve_range(file, req);
            reply.cut_after = reply.body_offset() + 1000;
            return reply;
        }
        return HttpTestReply::make(200, file);  // ignores the range from 1000
    });
    Sink sink;
    // Starting over is no option here, since the callback cannot take back what it consumed. The
    // call must report the refusal without a third request.
    EXPECT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 512, Sink::cb, &sink, file.size(), kDownloadKey,
                                 kDownloadKeyLen, check_),
              HTTP_INF_RANGE_REFUSED);
    EXPECT_TRUE(sink.data == file.substr(0, 1000)) << "the first bytes were handed over once only";
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DownloadTest, CallbackThatTakesNothingFailsTheTry)
{
    const std::string file = random_file(1000);
    HttpTestServer server;
    server.set_handler([&](const HttpTestRequest &req) { return serve_range(file, req); });
    Sink sink;
    sink.take_nothing = true;
    // Nothing consumed means the 64-byte buffer never gets room for a new read, so the same offer
    // could repeat for ever. The call has to give up with -1 instead.
    EXPECT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 64, Sink::cb, &sink, file.size(), kDownloadKey,
                                 kDownloadKeyLen, check_),
              -1);
    // An upper bound rather than an exact count, so the test does not depend on how many tries are
    // made.
    EXPECT_LE(sink.calls, 16) << "no offers without reading";
}

TEST_F(DownloadTest, UnknownLengthIsNotResumedAfterAFailedTry)
{
    const std::string file = random_file(2000);
    HttpTestServer server;
    server.set_handler([&](const HttpTestRequest &req) {
        HttpTestReply reply = serve_range(file, req);
        reply.cut_after = reply.body_offset() + 500;
        return reply;
    });
    Sink sink;
    // The file size argument 0 means the length is not known beforehand. No range is then
    // requested, and the cut after 500 bytes ends the call at its first request.
    EXPECT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 256, Sink::cb, &sink, 0, kDownloadKey,
                                 kDownloadKeyLen, check_),
              HTTPC_READ_FAILED);
    EXPECT_TRUE(sink.data == file.substr(0, 500));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(server.requests()[0].has_header("Range"));

    // The same call with an uncut answer shows that the unknown length alone is no error. A new
    // sink is used, as the first still holds 500 bytes.
    server.set_handler([&](const HttpTestRequest &req) { return serve_range(file, req); });
    Sink whole;
    EXPECT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 256, Sink::cb, &whole, 0, kDownloadKey,
                                 kDownloadKeyLen, check_),
              0);
    EXPECT_TRUE(whole.data == file);
}

TEST_F(DownloadTest, FailuresEveryTry)
{
    // requests is the exact number the server must see, so a row fails on a missing try as well as
    // on an extra one.
    struct Case {
        const char *name;
        std::function<HttpTestReply(const HttpTestRequest &)> answer;
        i32 want;
        size_t requests;
    };
    const Case cases[] = {
        // A chunked answer has no length, so its range is refused, and the
        // plain GET that follows is chunked too.
        {"chunked", [](const HttpTestRequest &) { return HttpTestReply::chunked(206, {"abc"}); }, -1, 2},
        {"cut one byte short",
         [](const HttpTestRequest &req) {
             HttpTestReply r = serve_range("abc", req);
             // Drops the last body byte. The first answer yields "ab"; the resumed request for the
             // remaining "c" loses just that byte, so no later try gets further, and the call
             // gives up after eight requests.
             r.cut_after = r.bytes.size() - 1;
             return r;
         },
         HTTPC_READ_FAILED, 8},
    };
    for (const Case &c : cases) {
        // A new server per row starts the request count at zero.
        HttpTestServer server;
        server.set_handler(c.answer);
        Sink sink;
        EXPECT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 64, Sink::cb, &sink, 3, kDownloadKey,
                                     kDownloadKeyLen, check_),
                  c.want)
            << c.name;
        EXPECT_EQ(server.request_count(), c.requests) << c.name;
    }
}

TEST_F(DownloadTest, CallbackRefusalStopsTheDownload)
{
    const std::string file = random_file(3000);
    HttpTestServer server;
    server.set_handler([&](const HttpTestRequest &req) { return serve_range(file, req); });
    // An arbitrary value that must come back unchanged as the result. The refusal is final: one
    // request, although other failures are tried again.
    auto refuse = [](void *, u32, u32, u8 *, u32, u32 *) -> i32 { return -77; };
    EXPECT_EQ(httpc_get_file_v10(server.url("/f").c_str(), 512, refuse, nullptr, file.size(), kDownloadKey,
                                 kDownloadKeyLen, check_),
              -77);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DownloadTest, MissingArguments)
{
    // The calls need no server, since each must be refused for its arguments before connecting.
    // The context is null throughout, so Sink::cb must not be reached either: it would write
    // through that pointer.
    const char *url = "http://127.0.0.1:1/";
    EXPECT_EQ(httpc_get_file_v10(nullptr, 64, Sink::cb, nullptr, 1, kDownloadKey, kDownloadKeyLen, check_),
              -2);
    EXPECT_EQ(httpc_get_file_v10(url, 0, Sink::cb, nullptr, 1, kDownloadKey, kDownloadKeyLen, check_), -2);
    EXPECT_EQ(httpc_get_file_v10(url, 64, nullptr, nullptr, 1, kDownloadKey, kDownloadKeyLen, check_), -2);
    EXPECT_EQ(httpc_get_file_v10(url, 64, Sink::cb, nullptr, 1, nullptr, kDownloadKeyLen, check_), -2);
    EXPECT_EQ(httpc_get_file_v10(url, 64, Sink::cb, nullptr, 1, kDownloadKey, kDownloadKeyLen, nullptr), -2);
    EXPECT_EQ(httpc_get_pic(nullptr, nullptr, nullptr), -2);
}

TEST_F(DownloadTest, KeyAndUrlQueryNeverLogged)
{
    // Used both as key and as query value, so one search of the log covers both.
    const std::string marker = "MARKER-SECRET-4711";
    const std::string file = random_file(4000);
    HttpTestServer server;
    std::atomic<int> served{0};
    server.set_handler([&](const HttpTestRequest &req) {
        HttpTestReply reply = serve_range(file, req);
        // Cutting the first answer takes the call through its failure and retry path as well, with
        // whatever that logs.
        if (served++ == 0) {
            reply.cut_after = reply.body_offset() + 100;
        }
        return reply;
    });
    LogCapture log;
    Sink sink;
    const auto *key = reinterpret_cast<const u8 *>(marker.data());
    const u32 key_len = static_cast<u32>(marker.size());
    EXPECT_EQ(httpc_get_file_v10(server.url("/f?token=" + marker).c_str(), 512, Sink::cb, &sink, file.size(),
                                 key, key_len, check_),
              0);
    // Covers a connection that cannot be opened. The sink may be reused because its contents are
    // not looked at in this test.
    EXPECT_EQ(httpc_get_file_v10(("http://127.0.0.1:1/f?token=" + marker).c_str(), 512, Sink::cb, &sink, 10,
                                 key, key_len, check_),
              HTTP_INF_OPEN_FAILED);
    unm_set_dns_cache_priority(0);
    // With nothing captured, the zero count below would prove nothing.
    EXPECT_GT(log.lines().size(), 0u);
    EXPECT_EQ(log.count(marker), 0) << "a key or a URL query reached the log";
}

// assign() keeps only the latest call's bytes, so data alone cannot show a picture delivered in
// pieces or twice; calls does.
struct Picture {
    std::string data;
    int calls = 0;
    static i32 cb(void *ctx, u8 *buf, u32 len)
    {
        auto *pic = static_cast<Picture *>(ctx);
        ++pic->calls;
        pic->data.assign(reinterpret_cast<char *>(buf), len);
        return 0;
    }
};

TEST_F(DownloadTest, PictureArrivesWholeOrFails)
{
    // The smallest picture, one that fills the buffer exactly, and one a single byte too long.
    for (const size_t size : {size_t{1}, size_t{HTTPC_PIC_MAX}, size_t{HTTPC_PIC_MAX + 1}}) {
        const std::string file = random_file(size);
        HttpTestServer server;
        server.set_handler([&](const HttpTestRequest &) { return HttpTestReply::make(200, file); });
        Picture pic;
        const i32 ret = httpc_get_pic(server.url("/p.jpg").c_str(), Picture::cb, &pic);
        if (size <= HTTPC_PIC_MAX) {
            EXPECT_EQ(ret, 0) << size;
            EXPECT_TRUE(pic.data == file) << size;
            EXPECT_EQ(pic.calls, 1);
        } else {
            EXPECT_EQ(ret, HTTPC_CONTENT_NOT_ENOUGH) << size;
            // The bytes that fit do reach the callback before the call fails, so a caller may use
            // a picture only after the result 0.
            EXPECT_TRUE(pic.data == file.substr(0, HTTPC_PIC_MAX));
            EXPECT_EQ(server.request_count(), 2u) << "two tries";
        }
    }
}

}  // namespace
}  // namespace vexo_test
