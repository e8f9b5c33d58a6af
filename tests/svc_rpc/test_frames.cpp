// The frame layer: exact bytes, reassembly and resync, checks, receive slots
// and the pending table on the test tick.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base_rpc_com.h"
#include "base_rpc_com_count.h"
#include "failing_md.h"
#include "lan_peer.h"
#include "log_capture.h"
#include "rpc_test_env.h"
#include "wait_until.h"

namespace
{

using lan_peer::Bytes;

// The two keys differ in three bytes, so a frame signed with the second is as well formed as one
// signed with the first. The checksum does not cover the code, which leaves the HMAC as the one
// thing that tells the frames apart.
const u8 kFrameKey[16] = {'k', 'e', 'y', '-', 'o', 'n', 'e', '-', '0', '1', '2', '3', '4', '5', '6', '7'};
const u8 kWrongKey[16] = {'k', 'e', 'y', '-', 't', 'w', 'o', '-', '0', '1', '2', '3', '4', '5', '6', '7'};

// One call of the receive callback, copied out because the test looks at it after the callback has
// returned. The key itself is not kept, just whether one was passed.
struct Delivered {
    std::string peer;
    u16 port;
    u16 seq;
    std::string payload;
    bool keyed;
    u8 respond;
};

// One call of a request's result callback. A null payload is stored as an empty string, so an
// expired request and an empty answer differ by status, not by text.
struct Result {
    i32 status;
    std::string payload;
};

// One frame-layer handle whose send and receive callbacks record.
struct Harness {
    // The handle keeps a raw pointer back to this object, so the harness must stay at its address
    // for as long as the handle can call back. The three vectors below are shared with the
    // callbacks and guarded by the mutex, which is not recursive: a test holding it must not call
    // payloads(), settle() or the count methods, or it deadlocks.
    brc_hand_s *hand = nullptr;
    std::mutex mu;
    std::vector<Bytes> sent;
    std::vector<Delivered> got;
    std::vector<Result> results;

    // Control 0 stores a user pointer in the handle and control 1 reads it back. The pointer must
    // be stored before the first frame is sent or fed, because on_send and on_recv find their
    // vectors through it.
    Harness()
    {
        EXPECT_EQ(cr_and_init_brc_hand(on_send, on_recv, &hand), 0);
        brc_control(hand, 0, this);
    }
    static Harness *of(brc_hand_s *h)
    {
        void *p = nullptr;
        brc_control(h, 1, &p);
        return static_cast<Harness *>(p);
    }
    // Copies the frame and reports success without touching a socket. It runs inside the sending
    // call, which is why tests can read the sent frames right after a request without waiting.
    static i32 on_send(brc_hand_s *h, const char *, u16, const u8 *frame, u32 len)
    {
        Harness *self = of(h);
        std::lock_guard<std::mutex> l(self->mu);
        self->sent.emplace_back(frame, frame + len);
        return 0;
    }
    static void on_recv(brc_hand_s *h, const brc_msg_s *msg, const u8 *payload, u32 len, u16 seq, const u8 *key,
                        u8 respond)
    {
        Harness *self = of(h);
        std::lock_guard<std::mutex> l(self->mu);
        self->got.push_back(Delivered{msg->com_key, msg->port, seq,
                                      std::string(reinterpret_cast<const char *>(payload), len), key != nullptr,
                                      respond});
    }
    // Reaches the harness through the user argument given with the request, not through the handle
    // as the other two callbacks do.
    static void on_result(i32 status, const u8 *payload, u32 len, void *user, const u8 *)
    {
        Harness *self = static_cast<Harness *>(user);
        std::lock_guard<std::mutex> l(self->mu);
        self->results.push_back(
            Result{status, payload != nullptr ? std::string(reinterpret_cast<const char *>(payload), len) : ""});
    }
    size_t got_count()
    {
        std::lock_guard<std::mutex> l(mu);
        return got.size();
    }
    size_t result_count()
    {
        std::lock_guard<std::mutex> l(mu);
        return results.size();
    }
    std::vector<std::string> payloads()
    {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> v;
        for (const auto &d : got) {
            v.push_back(d.payload);
        }
        return v;
    }
    // Plays one received run of bytes. The key is the one the receiver checks with, whatever key
    // the frame was built with. A result of 0 means the run was taken, not that a frame was
    // delivered: frames with a bad sum or code also give 0, so tests look at the payloads as well.
    i32 feed(const Bytes &b, const char *peer = "10.0.0.1", u16 port = 6608, const u8 *key = nullptr)
    {
        return brc_data_recv_process_from(hand, peer, port, b.data(), u32(b.size()), key);
    }
    // Feeds a good sentinel frame and waits until it is delivered, so every
    // frame before it has been dispatched.
    void settle(const char *peer = "10.0.0.1", u16 port = 6608, const u8 *key = nullptr)
    {
        // The count is taken before feeding so that an earlier delivery cannot satisfy the wait.
        // The sentinel is removed again at the end, and payloads() then shows just the test's own
        // frames. With a key given, it is both signed and checked with that key; otherwise a keyed
        // receiver would drop it and the wait would fail.
        const size_t before = got_count();
        ASSERT_EQ(feed(lan_peer::frame(999, 2, lan_peer::bytes_of("end"), key), peer, port, key), 0);
        ASSERT_TRUE(vexo_test::wait_until([&] {
            std::lock_guard<std::mutex> l(mu);
            return got.size() > before && got.back().payload == "end";
        }));
        std::lock_guard<std::mutex> l(mu);
        got.pop_back();
    }
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(Frames, ExactBytesAgainstPeerAssembly)
{
    const Bytes payload = {0x41, 0x42};
    // The cast gives both list elements the same pointer type; a bare nullptr beside the array
    // would not let the loop deduce one. Without a key the 32 code bytes are still present, so the
    // size is the same in both rounds: 2 payload bytes plus 64 of overhead make 66.
    for (const u8 *key : {static_cast<const u8 *>(nullptr), kFrameKey}) {
        Bytes mine(payload.size() + BRC_OVERHEAD);
        // The sequence has two different bytes, so a swapped byte order would show in the
        // comparison with the peer's own assembly.
        brc_frame_write(mine.data(), 0x1234, BRC_REQUEST, payload.data(), u32(payload.size()), key);
        EXPECT_EQ(mine, lan_peer::frame(0x1234, 0, payload, key));
        EXPECT_EQ(mine.size(), 66u);
        EXPECT_EQ(mine[6], 25);  // length field n + 23
        EXPECT_EQ(brc_frame_check(mine.data(), u32(mine.size()), key), 0);
    }
    Bytes empty(BRC_OVERHEAD);
    brc_frame_write(empty.data(), 1, BRC_NOTIFICATION, nullptr, 0, nullptr);
    EXPECT_EQ(empty, lan_peer::frame(1, 2, {}, nullptr));
}

// The results rank the faults: length first (-1), then sum (-2), then code (-3). The wrong-key
// frame has a correct sum and so reaches -3, while the short length also spoils the sum and still
// gives -1.
TEST(Frames, CheckFunctionNamesTheFault)
{
    Bytes f = lan_peer::frame(5, 1, lan_peer::bytes_of("hello"), kFrameKey);
    EXPECT_EQ(brc_frame_check(f.data(), u32(f.size()), kFrameKey), 0);
    EXPECT_EQ(brc_frame_check(f.data(), u32(f.size()), kWrongKey), -3);
    Bytes bad = f;
    // Payload starts at offset 30, so this changes the second letter of the text, which the sum
    // covers.
    bad[31] ^= 1;
    EXPECT_EQ(brc_frame_check(bad.data(), u32(bad.size()), nullptr), -2);
    bad = f;
    bad[6] = 10;  // below the fixed fields
    EXPECT_EQ(brc_frame_check(bad.data(), u32(bad.size()), nullptr), -1);
}

// One row of the receive table. The runs all come from one sender, so a frame split over two runs
// can be joined again. A null log means that no log line is looked for.
struct RecvCase {
    const char *name;
    std::vector<std::vector<u8>> runs;  // each fed as one run
    int seconds_between;                // test-tick seconds between runs
    std::vector<std::string> expect;    // payloads delivered before the sentinel
    const char *log;
};

Bytes good(const char *text, u16 seq = 1) { return lan_peer::frame(seq, 0, lan_peer::bytes_of(text), nullptr); }

Bytes slice(const Bytes &b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

// The cut rounds down. For "split" the frame is 69 bytes: the first half holds 34, the 30 bytes
// before the payload and 4 letters, and the second holds 35.
Bytes first_half(const Bytes &b) { return Bytes(b.begin(), b.begin() + long(b.size() / 2)); }
Bytes second_half(const Bytes &b) { return Bytes(b.begin() + long(b.size() / 2), b.end()); }

Bytes altered_payload()
{
    // Turns the first letter from 'a' into 'A' and leaves the sum as it was, so the length still
    // fits and the sum check is what refuses the frame.
    Bytes f = good("abc");
    f[30] ^= 0x20;
    return f;
}

Bytes huge_claim()
{
    // A well-formed header claiming a megabyte, with nothing behind it.
    return Bytes{0x55, 0xAA, 0x00, 0x00, 0x0F, 0x42, 0x40};
}

class Receive : public ::testing::TestWithParam<RecvCase>
{
};

TEST_P(Receive, Table)
{
    const RecvCase &c = GetParam();
    Harness &h = rpc_test::make<Harness>();
    const u32 bound = 1024 - 41;  // the LAN datagram bound
    // Control 2 sets the largest length field accepted. A whole frame is 41 bytes longer than that
    // field says, so 983 stands for 1024 bytes on the wire and a payload of up to 960.
    ASSERT_EQ(brc_control(h.hand, 2, const_cast<u32 *>(&bound)), 0);
    vexo_test::LogCapture logs;
    for (size_t i = 0; i < c.runs.size(); ++i) {
        if (i != 0) {
            // Time moves between runs, not before the first. One second keeps a partial frame; at
            // two seconds it is dropped, and the second half that follows is skipped as garbage
            // before the sentinel is found.
            rpc_test::advance_seconds(c.seconds_between);
        }
        ASSERT_EQ(h.feed(c.runs[i]), 0);
    }
    h.settle();
    EXPECT_EQ(h.payloads(), c.expect);
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.wait_for(c.log, 2000)) << c.log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Receive,
    ::testing::Values(
        RecvCase{"TwoFramesInOneRun", {cat({good("one"), good("two", 2)})}, 0, {"one", "two"}, nullptr},
        RecvCase{"ThreeGarbageBytesFirst", {cat({Bytes{1, 2, 3}, good("x")})}, 0, {"x"}, nullptr},
        RecvCase{"SplitWithinTwoSeconds", {first_half(good("split")), second_half(good("split"))}, 1, {"split"},
                 nullptr},
        RecvCase{"SplitPastTwoSeconds", {first_half(good("split")), second_half(good("split"))}, 2, {},
                 "data receive timeout"},
        RecvCase{"SplitInsideHeader", {slice(good("h"), 0, 3), slice(good("h"), 3, 67)},
                 0, {"h"}, nullptr},
        RecvCase{"PayloadAltered", {altered_payload()}, 0, {}, "sum check error"},
        RecvCase{"HugeClaimResyncs", {cat({huge_claim(), good("after")})}, 0, {"after"}, nullptr},
        RecvCase{"ZeroLengthPayload", {lan_peer::frame(3, 2, {}, nullptr)}, 0, {""}, nullptr}),
    [](const ::testing::TestParamInfo<RecvCase> &i) { return std::string(i.param.name); });

TEST(Frames, LengthFieldsBelowTheFixedFieldsResync)
{
    Harness &h = rpc_test::make<Harness>();
    for (u32 len = 0; len < BRC_LEN_MIN; ++len) {
        // A header with the short length and enough bytes behind it to have
        // formed a "frame" of that length, then a good frame.
        Bytes bad = {0x55, 0xAA, 0x00, 0, 0, 0, u8(len)};
        // Seven header bytes plus len + 34 zeros make len + 41, the full size of a frame with that
        // length field. The receiver therefore cannot refuse it merely for lack of bytes; a length
        // of 10 gives 51 bytes.
        bad.insert(bad.end(), len + 34, 0);
        ASSERT_EQ(h.feed(cat({bad, good("ok")})), 0) << len;
        h.settle();
        EXPECT_EQ(h.payloads(), std::vector<std::string>{"ok"}) << len;
        // The handle is reused for each length, so the deliveries are cleared to keep one round's
        // "ok" out of the next. The lock comes after payloads(), which takes it too.
        std::lock_guard<std::mutex> l(h.mu);
        h.got.clear();
    }
}

TEST(Frames, KeyedReceiverChecksEveryFrame)
{
    Harness &h = rpc_test::make<Harness>();
    vexo_test::LogCapture logs;
    // Sum recomputed after the change: only the HMAC can tell.
    Bytes forged = lan_peer::frame(4, 0, lan_peer::bytes_of("AAAA"), kFrameKey);
    forged[30] = 'B';
    // The sum covers all bytes before the code, here 68 - 34 = 34, and is stored in the last two
    // bytes, high byte first.
    const u16 s = lan_peer::sum16(forged.data(), forged.size() - 34);
    forged[forged.size() - 2] = u8(s >> 8);
    forged[forged.size() - 1] = u8(s);
    ASSERT_EQ(h.feed(forged, "10.0.0.1", 6608, kFrameKey), 0);
    // Unsigned and foreign-key notifications are dropped too.
    ASSERT_EQ(h.feed(lan_peer::frame(5, 2, lan_peer::bytes_of("n"), nullptr), "10.0.0.1", 6608, kFrameKey),
              0);
    ASSERT_EQ(h.feed(lan_peer::frame(6, 2, lan_peer::bytes_of("n"), kWrongKey), "10.0.0.1", 6608, kFrameKey),
              0);
    ASSERT_EQ(
        h.feed(lan_peer::frame(7, 2, lan_peer::bytes_of("signed"), kFrameKey), "10.0.0.1", 6608, kFrameKey),
        0);
    h.settle("10.0.0.1", 6608, kFrameKey);
    EXPECT_EQ(h.payloads(), std::vector<std::string>{"signed"});
    EXPECT_TRUE(logs.wait_for("hmac check error", 2000));
    std::lock_guard<std::mutex> l(h.mu);
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_TRUE(h.got[0].keyed);
    EXPECT_EQ(h.got[0].respond, 0);
    EXPECT_EQ(h.got[0].seq, 7);
}

// The lines a refused frame leaves name no byte of any code: neither the
// one computed under the key (an oracle for the attacker's own bytes) nor
// the one received.
TEST(Frames, RefusedFrameLogsNoMacBytes)
{
    Harness &h = rpc_test::make<Harness>();
    vexo_test::LogCapture logs;
    // Same sequence, type and payload as the forged frame but signed with the receiver's key, so
    // its code is the one the receiver computes while checking the forgery.
    const Bytes signed_frame = lan_peer::frame(8, 0, lan_peer::bytes_of("AAAA"), kFrameKey);
    Bytes forged = lan_peer::frame(8, 0, lan_peer::bytes_of("AAAA"), kWrongKey);
    ASSERT_EQ(h.feed(forged, "10.0.0.1", 6608, kFrameKey), 0);
    h.settle("10.0.0.1", 6608, kFrameKey);
    EXPECT_TRUE(h.payloads().empty());
    // Waiting for the refusal line first makes sure there is something to search; without it the
    // loop below could pass on an empty log.
    ASSERT_TRUE(logs.wait_for("hmac check error", 2000));
    auto hex4 = [](const u8 *p) {
        char t[16];
        snprintf(t, sizeof(t), "%02x %02x %02x %02x", p[0], p[1], p[2], p[3]);
        return std::string(t);
    };
    // The code is the 32 bytes before the two sum bytes: in this 68-byte frame it starts at offset
    // 34.
    const size_t mac_at = signed_frame.size() - 34;
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(hex4(&signed_frame[mac_at])), std::string::npos) << line;
        EXPECT_EQ(line.find(hex4(&forged[mac_at])), std::string::npos) << line;
    }
}

// A code that cannot be computed (its context not allocated) fails the
// check: a frame carrying 32 zero bytes is not taken for a signed one.
TEST(Frames, MacThatCannotBeComputedFailsTheCheck)
{
    Harness &h = rpc_test::make<Harness>();
    const Bytes zero_mac = lan_peer::frame(9, 2, lan_peer::bytes_of("zero"), nullptr);
    {
        // Contexts are refused just within this block. It must end before settle(), whose signed
        // sentinel needs a working HMAC to be delivered.
        rpc_test::FailingMdSetup no_context;
        EXPECT_NE(brc_frame_check(zero_mac.data(), u32(zero_mac.size()), kFrameKey), 0);
        ASSERT_EQ(h.feed(zero_mac, "10.0.0.1", 6608, kFrameKey), 0);
        // One refusal comes from the direct check and one from the fed frame, which shows that
        // feeding checks the code before it returns.
        EXPECT_GE(rpc_test::FailingMdSetup::refused(), 2);
    }
    h.settle("10.0.0.1", 6608, kFrameKey);
    EXPECT_TRUE(h.payloads().empty());
    // With contexts again, a signed frame passes the same checks.
    const Bytes signed_frame = lan_peer::frame(10, 2, lan_peer::bytes_of("ok"), kFrameKey);
    EXPECT_EQ(brc_frame_check(signed_frame.data(), u32(signed_frame.size()), kFrameKey), 0);
}

TEST(Frames, SixthSenderWaitsForAnIdleSlot)
{
    Harness &h = rpc_test::make<Harness>();
    // An unfinished frame keeps its sender's receive slot, so five of these fill the slots. Even a
    // complete frame from a sixth sender is then refused with -1.
    const Bytes part = first_half(good("partial"));
    const char *peers[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    for (const char *p : peers) {
        ASSERT_EQ(h.feed(part, p), 0);
    }
    EXPECT_EQ(h.feed(good("six"), "10.0.0.6"), -1);
    // The same address from another port is another sender.
    EXPECT_EQ(h.feed(good("six"), "10.0.0.1", 7000), -1);
    // Two seconds, the age at which a partial frame is dropped, also frees its slot for another
    // sender.
    rpc_test::advance_seconds(2);
    EXPECT_EQ(h.feed(good("six"), "10.0.0.6"), 0);
    EXPECT_TRUE(vexo_test::wait_until([&] { return h.got_count() == 1; }));
    EXPECT_EQ(h.payloads(), std::vector<std::string>{"six"});
}

// In the whole-datagram mode each run is one frame or nothing: partial
// frames hold no slot, so a sixth sender is served at once, and halves or
// runs of two frames are dropped.
TEST(Frames, WholeDatagramModeTakesOnlyWholeFrames)
{
    Harness &h = rpc_test::make<Harness>();
    u32 whole = 1;
    // Control 3 switches the handle to whole-datagram mode.
    ASSERT_EQ(brc_control(h.hand, 3, &whole), 0);
    const char *peers[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    for (const char *p : peers) {
        ASSERT_EQ(h.feed(first_half(good("partial")), p), 0);
    }
    EXPECT_EQ(h.feed(good("six"), "10.0.0.6"), 0);
    // This sender's first half was fed above. Had it been kept, the two would now join into
    // "partial" and show up in the payloads.
    EXPECT_EQ(h.feed(second_half(good("partial")), "10.0.0.1"), 0);
    EXPECT_EQ(h.feed(cat({good("one"), good("two", 2)}), "10.0.0.2"), 0);
    EXPECT_EQ(h.feed(cat({Bytes{1}, good("x")}), "10.0.0.3"), 0);
    // The sentinel comes from a sender whose last run was a half, so it also shows that nothing is
    // left over to spoil the next datagram.
    h.settle("10.0.0.4");
    EXPECT_EQ(h.payloads(), std::vector<std::string>{"six"});
}

// The peer text may have up to 16 characters, and an empty run is refused as well; both give -2.
// The last call shows that 16 characters do pass.
TEST(Frames, ArgumentChecks)
{
    Harness &h = rpc_test::make<Harness>();
    const char *long_peer = "123.123.123.1234";  // 16: allowed
    const char *too_long = "123.123.123.12345";  // 17
    const u8 b[1] = {0};
    EXPECT_EQ(brc_data_recv_process(h.hand, too_long, b, 1, nullptr), -2);
    EXPECT_EQ(brc_data_recv_process(h.hand, long_peer, b, 0, nullptr), -2);
    EXPECT_EQ(rpc_client_call_notify(h.hand, too_long, b, 1), -2);
    EXPECT_EQ(rpc_serv_respsond_call(h.hand, too_long, b, 1, 1, nullptr), -2);
    EXPECT_EQ(rpc_client_call_async(h.hand, too_long, b, 1, 1, Harness::on_result, &h, nullptr), -2);
    EXPECT_EQ(rpc_client_call_notify(h.hand, long_peer, b, 1), 0);
}

// ---- pending table ---------------------------------------------------

Bytes response(u16 seq, const char *text, u8 type = 1) { return lan_peer::frame(seq, type, lan_peer::bytes_of(text), nullptr); }

// The sequence is big-endian at offsets 7 and 8. Requests do not return the number they used, so
// tests read it from the recorded frame to build a matching response.
u16 seq_of(const Bytes &frame) { return u16((frame[7] << 8) | frame[8]); }

TEST(Pending, SeventeenthRequestIsRefusedAndNothingSent)
{
    Harness &h = rpc_test::make<Harness>();
    const u8 p[1] = {'x'};
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(rpc_client_call_async(h.hand, "10.0.0.9", p, 1, 30, Harness::on_result, &h, nullptr), 0);
    }
    EXPECT_EQ(brc_pending_count(h.hand), 16u);
    EXPECT_EQ(rpc_client_call_async(h.hand, "10.0.0.9", p, 1, 30, Harness::on_result, &h, nullptr), -1);
    // The refused request must leave no frame behind: a peer could answer it, yet no entry would
    // be waiting for the answer.
    std::lock_guard<std::mutex> l(h.mu);
    EXPECT_EQ(h.sent.size(), 16u);
}

TEST(Pending, TimeoutZeroExpiresAfterAboutFiveSecondsAndLateResponseIsDropped)
{
    Harness &h = rpc_test::make<Harness>();
    vexo_test::LogCapture logs;
    const u8 p[1] = {'x'};
    ASSERT_EQ(rpc_client_call_async_to(h.hand, "10.0.0.9", 6608, p, 1, 0, Harness::on_result, &h, nullptr), 0);
    // Nothing has expired after 3 seconds and the request has after 6, which brackets the default
    // that a timeout of 0 selects.
    rpc_test::advance_seconds(3);
    EXPECT_EQ(h.result_count(), 0u);
    rpc_test::advance_seconds(3);
    ASSERT_TRUE(vexo_test::wait_until([&] { return h.result_count() == 1; }));
    u16 seq;
    {
        std::lock_guard<std::mutex> l(h.mu);
        EXPECT_EQ(h.results[0].status, BRC_REQUEST_EXPIRED);
        seq = seq_of(h.sent[0]);
    }
    EXPECT_TRUE(logs.wait_for("op_ret:-2318 com_key:10.0.0.9", 2000));
    ASSERT_EQ(h.feed(response(seq, "late"), "10.0.0.9", 6608), 0);
    // The late response matches in address, port and sequence, so it is dropped because its entry
    // is gone. The sentinel proves it was processed before the count is read again.
    h.settle();
    EXPECT_EQ(h.result_count(), 1u);
}

TEST(Pending, ResponsesCountOnlyFromTheRequestsAddressAndPort)
{
    Harness &h = rpc_test::make<Harness>();
    const u8 p[1] = {'x'};
    ASSERT_EQ(rpc_client_call_async_to(h.hand, "10.0.0.9", 5000, p, 1, 30, Harness::on_result, &h, nullptr), 0);
    u16 seq;
    {
        std::lock_guard<std::mutex> l(h.mu);
        seq = seq_of(h.sent[0]);
    }
    ASSERT_EQ(h.feed(response(seq, "spoof"), "10.0.0.8", 5000), 0);
    ASSERT_EQ(h.feed(response(seq, "spoof"), "10.0.0.9", 5001), 0);
    // Both answers carry the right sequence, one from another address and one from another port.
    // They must be ignored without using up the entry, or the real answer below would find nothing
    // to complete.
    h.settle();
    EXPECT_EQ(h.result_count(), 0u);
    EXPECT_EQ(brc_pending_count(h.hand), 1u);
    // Type 7 counts as a response.
    ASSERT_EQ(h.feed(response(seq, "real", 7), "10.0.0.9", 5000), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return h.result_count() == 1; }));
    std::lock_guard<std::mutex> l(h.mu);
    EXPECT_EQ(h.results[0].status, 0);
    EXPECT_EQ(h.results[0].payload, "real");
}

TEST(Pending, SequenceIsSharedAndWrapsToZero)
{
    Harness &h = rpc_test::make<Harness>();
    const u8 p[1] = {'x'};
    ASSERT_EQ(rpc_client_call_notify(h.hand, "10.0.0.9", p, 1), 0);
    ASSERT_EQ(rpc_client_call_async(h.hand, "10.0.0.9", p, 1, 30, Harness::on_result, &h, nullptr), 0);
    // Sequences 1 and 2 are used above. The loop sends 65533 more, 3 to 65535, and the call after
    // it wraps to 0. The frame at index i therefore carries i + 1, modulo 65536.
    for (int i = 2; i < 65535; ++i) {
        ASSERT_EQ(rpc_client_call_notify(h.hand, "10.0.0.9", p, 1), 0);
    }
    ASSERT_EQ(rpc_client_call_notify(h.hand, "10.0.0.9", p, 1), 0);
    std::lock_guard<std::mutex> l(h.mu);
    EXPECT_EQ(seq_of(h.sent[0]), 1);
    EXPECT_EQ(seq_of(h.sent[1]), 2);
    EXPECT_EQ(seq_of(h.sent[65533]), 65534);
    EXPECT_EQ(seq_of(h.sent[65534]), 65535);
    EXPECT_EQ(seq_of(h.sent[65535]), 0);
}

}  // namespace
