// Downloads over answers whose body ends at the server's close, and
// answers shorter than the file: scripted on the loopback server and
// served by nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "download_check.h"
#include "http_client_env.h"
#include "http_test_server.h"
#include "iot_httpc_download.h"
#include "nginx_peer.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

// As an array made from a literal it has 18 bytes, the last of them zero.
constexpr u8 kFramingKey[] = "framing-check-key";
// 17, the key without its closing zero byte.
constexpr u32 kFramingKeyLen = sizeof(kFramingKey) - 1;

// Repeatable pseudo-random bytes; another seed gives other contents of the same length. The state
// is unsigned, so the multiplication wraps modulo 2^32 by definition.
std::string file_of(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    u32 x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
        // periods. With seed 1 the first state is 1103527590, shifted 16838, and the byte 0xC6.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The explicit length keeps the key the same as the one passed to the client.
std::string check_of(const std::string &file)
{
    return vexo_test::download_check(
        file, std::string(reinterpret_cast<const char *>(kFramingKey), kFramingKeyLen));
}

// Consumes each offer whole, so no byte is offered twice. It ignores the offset: a gap or repeat
// shows up when the collected string is compared with the file.
i32 append_all(void *ctx, u32, u32, u8 *buf, u32 len, u32 *remain)
{
    static_cast<std::string *>(ctx)->append(reinterpret_cast<char *>(buf), len);
    *remain = 0;
    return 0;
}

// Replaces what an earlier call left, so the string holds the latest delivery only.
i32 keep_picture(void *ctx, u8 *buf, u32 len)
{
    static_cast<std::string *>(ctx)->assign(reinterpret_cast<char *>(buf), len);
    return 0;
}

// The part of file a request's Range asks for, from `first` on.
std::string range_part(const std::string &file, const HttpTestRequest &req, size_t *first)
{
    // For "bytes=1000-5999" strtoul stops at the dash and gives 1000; the end of the range is
    // ignored. Without a Range header the part starts at 0. A start at or past the end gives an
    // empty string, where substr beyond the end would throw.
    const std::string range = req.header("Range");
    *first = range.rfind("bytes=", 0) == 0 ? strtoul(range.c_str() + 6, nullptr, 10) : 0;
    return *first < file.size() ? file.substr(*first) : "";
}

// One server behaviour with the result and the exact number of requests it must lead to.
struct FileRow {
    const char *name;
    // Answers the n-th request (from 0) for the file.
    std::function<HttpTestReply(const std::string &file, const HttpTestRequest &req, int n)> answer;
    i32 want;
    size_t want_requests;
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const FileRow &row, std::ostream *os)
{
    *os << row.name;
}

// Passed to the rows as an argument, so they need not refer to it themselves.
const std::string kFile = file_of(6000);

const FileRow kFileRows[] = {
    {"close_whole_file",
     [](const std::string &file, const HttpTestRequest &, int) { return HttpTestReply::until_close(200, file); },
     0, 1},
    {"close_cut_then_resumed",
     // A body ended by the close cannot tell a cut from its end: the file's
     // known length does, and the rest is asked for as a range.
     [](const std::string &file, const HttpTestRequest &req, int n) {
         size_t first = 0;
         const std::string part = range_part(file, req, &first);
         // The first answer closes after 1000 of 6000 bytes. The second request starts at 1000 and
         // gets the other 5000, again ended only by the close.
         return n == 0 ? HttpTestReply::until_close(206, part.substr(0, 1000), "Accept-Ranges: bytes\r\n")
                       : HttpTestReply::until_close(206, part, "Accept-Ranges: bytes\r\n");
     },
     0, 2},
    {"length_shorter_than_the_file",
     // The server's copy is 1000 bytes short: each answer is complete by its
     // own length, the download is not.
     [](const std::string &file, const HttpTestRequest &req, int) {
         // The copy has 5000 bytes. After the first answer the client asks from 5000 on, where the
         // copy has ended, and that refusal ends the download because data was already handed
         // over.
         return serve_range(file.substr(0, file.size() - 1000), req);
     },
     HTTP_INF_RANGE_REFUSED, 2},
    {"plain_get_shorter_than_the_file",
     [](const std::string &file, const HttpTestRequest &, int) {
         // 5999 bytes for a file of 6000. The first request asks for a range and is answered
         // without one; the plain GET that follows comes up one byte short, and no third request
         // is made.
         return HttpTestReply::make(200, file.substr(0, file.size() - 1), "Accept-Ranges: none\r\n");
     },
     HTTPC_CONTENT_NOT_ENOUGH, 2},
};

// The parameter interface is added by hand because the fixture base is not itself parameterised.
class DownloadFramingTest : public HttpClientTest, public ::testing::WithParamInterface<FileRow>
{
   protected:
    ScopedSetting pause_{"http.download_retry_ms", "1"};
    u8 check_[32] = {};
};

TEST_P(DownloadFramingTest, FileArrivesWholeOrTheCallFails)
{
    const FileRow &row = GetParam();
    HttpTestServer server;
    std::atomic<int> served{0};
    // The post-increment numbers the requests from 0, as the rows expect.
    server.set_handler([&](const HttpTestRequest &req) { return row.answer(kFile, req, served++); });
    std::string got;
    // 6000 is not a multiple of the 700-byte buffer, so the file cannot arrive in full buffers
    // alone.
    EXPECT_EQ(httpc_get_file_v10(server.url("/fw.bin").c_str(), 700, append_all, &got, kFile.size(),
                                 kFramingKey, kFramingKeyLen, check_),
              row.want);
    EXPECT_EQ(server.request_count(), row.want_requests);
    // A failed call may have delivered part of the file, so neither the data nor the check value
    // is compared then.
    if (row.want == 0) {
        EXPECT_TRUE(got == kFile) << got.size();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(check_), 32), check_of(kFile));
    }
}

// The row names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DownloadFramingTest, ::testing::ValuesIn(kFileRows),
                         [](const ::testing::TestParamInfo<FileRow> &info) { return info.param.name; });

class PictureFramingTest : public HttpClientTest
{
   protected:
    ScopedSetting pause_{"http.download_retry_ms", "1"};
};

TEST_F(PictureFramingTest, PictureEndedByTheCloseArrivesWholeUpToTheBuffer)
{
    // Size 0 is included because a body ended by the close may be empty, and that counts as
    // success here.
    for (const size_t size : {size_t{0}, size_t{3000}, size_t{HTTPC_PIC_MAX}, size_t{HTTPC_PIC_MAX + 1}}) {
        const std::string pic = file_of(size, 7);
        HttpTestServer server;
        server.set_handler([&](const HttpTestRequest &) { return HttpTestReply::until_close(200, pic); });
        std::string got;
        const i32 ret = httpc_get_pic(server.url("/p.jpg").c_str(), keep_picture, &got);
        if (size <= HTTPC_PIC_MAX) {
            EXPECT_EQ(ret, 0) << size;
            EXPECT_TRUE(got == pic) << size << " got " << got.size();
        } else {
            // Without a length, a picture one byte over the buffer ends as a failed read. The
            // contents of got are left unchecked, since part of the picture may have arrived.
            EXPECT_EQ(ret, HTTPC_READ_FAILED) << size;
        }
    }
}

// Also the base of DownloadRefusedTest, which adds a parameter to it.
class DownloadNginxTest : public HttpClientTest
{
   protected:
    ScopedSetting pause_{"http.download_retry_ms", "1"};
    u8 check_[32] = {};
};

TEST_F(DownloadNginxTest, FilesAndPicturesWithEveryFraming)
{
    NginxPeer nginx;
    // More than 73 buffers of 4096 bytes, so the callback has to run at least 74 times.
    const std::string file = file_of(300000, 3);
    const std::string pic = file_of(40000, 5);
    nginx.put_file("fw.bin", file);
    // The same bytes lie under both paths, so a difference in the results can only come from how
    // they are served.
    nginx.put_file("close/fw.bin", file);
    nginx.put_file("pic.jpg", pic);
    nginx.put_file("close/pic.jpg", pic);
    // Fatal, because each check below needs the running server.
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    for (const char *path : {"/fw.bin", "/close/fw.bin"}) {
        std::string got;
        EXPECT_EQ(httpc_get_file_v10(nginx.url(path).c_str(), 4096, append_all, &got, file.size(),
                                     kFramingKey, kFramingKeyLen, check_),
                  0)
            << path;
        EXPECT_TRUE(got == file) << path << " got " << got.size();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(check_), 32), check_of(file)) << path;
    }
    for (const char *path : {"/pic.jpg", "/close/pic.jpg"}) {
        std::string got;
        EXPECT_EQ(httpc_get_pic(nginx.url(path).c_str(), keep_picture, &got), 0) << path;
        EXPECT_TRUE(got == pic) << path << " got " << got.size();
    }
    // A file announced longer than nginx's copy is a failed download.
    std::string got;
    // Only failure is asked for, not a particular code, as the two paths may fail differently. got
    // collects from both calls and is not compared.
    EXPECT_NE(httpc_get_file_v10(nginx.url("/fw.bin").c_str(), 4096, append_all, &got, file.size() + 10,
                                 kFramingKey, kFramingKeyLen, check_),
              0);
    EXPECT_NE(httpc_get_file_v10(nginx.url("/close/fw.bin").c_str(), 4096, append_all, &got, file.size() + 10,
                                 kFramingKey, kFramingKeyLen, check_),
              0);
}

// An error page is not file data: nginx refusing (403) or missing (404) the
// file, for the ranged request and the whole-file GET after it, hands the
// data callback nothing and fails the download with the status.
struct RefusalRow {
    const char *name;
    const char *path;
    // The HTTP status negated, expected from the file and the picture call alike.
    i32 want;
};

void PrintTo(const RefusalRow &row, std::ostream *os)
{
    *os << row.name;
}

class DownloadRefusedTest : public DownloadNginxTest, public ::testing::WithParamInterface<RefusalRow>
{
};

// calls is the decisive count: an offer of zero bytes would leave bytes at 0.
struct Handed {
    int calls = 0;
    u32 bytes = 0;
};

// Accepts whatever it gets. If it refused, its own return value could hide the status that the
// test expects.
i32 count_file_data(void *ctx, u32, u32, u8 *, u32 len, u32 *remain)
{
    auto *h = static_cast<Handed *>(ctx);
    ++h->calls;
    h->bytes += len;
    *remain = 0;
    return 0;
}

i32 count_picture(void *ctx, u8 *, u32 len)
{
    auto *h = static_cast<Handed *>(ctx);
    ++h->calls;
    h->bytes += len;
    return 0;
}

// Counts line ends, so a log line still being written is not counted as a request.
size_t lines_of(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_P(DownloadRefusedTest, ErrorPageNeverReachesTheDataCallback)
{
    const RefusalRow &row = GetParam();
    // Only the forbidden location is configured. No file is put in place, so the other path gives
    // 404.
    NginxPeer nginx(30, "    location /forbidden/ { return 403; }\n");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    Handed file;
    EXPECT_EQ(httpc_get_file_v10(nginx.url(row.path).c_str(), 4096, count_file_data, &file, 6000, kFramingKey,
                                 kFramingKeyLen, check_),
              row.want);
    EXPECT_EQ(file.calls, 0) << file.bytes << " bytes of the error page handed on";
    // The ranged request and the whole-file GET; no try after a 4xx. nginx
    // writes a request's line after its answer has left.
    EXPECT_TRUE(vexo_test::wait_until([&] { return lines_of(nginx.access_log()) >= 2u; }));
    // The wait above ends at two or more lines; this equality then rejects a third that is already
    // there.
    EXPECT_EQ(lines_of(nginx.access_log()), 2u) << nginx.access_log();
    Handed pic;
    // One request more than the two above: a picture has no ranged first request to fall back
    // from, and a refusal is not tried again.
    EXPECT_EQ(httpc_get_pic(nginx.url(row.path).c_str(), count_picture, &pic), row.want);
    EXPECT_EQ(pic.calls, 0) << pic.bytes << " bytes of the error page handed on";
    EXPECT_TRUE(vexo_test::wait_until([&] { return lines_of(nginx.access_log()) >= 3u; }));
    EXPECT_EQ(lines_of(nginx.access_log()), 3u) << nginx.access_log();
}

INSTANTIATE_TEST_SUITE_P(Nginx, DownloadRefusedTest,
                         ::testing::Values(RefusalRow{"Forbidden", "/forbidden/fw.bin", -403},
                                           RefusalRow{"Missing", "/missing/fw.bin", -404}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo_test
