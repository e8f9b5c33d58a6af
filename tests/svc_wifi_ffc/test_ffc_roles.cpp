// Master and slave as processes of their own over the radio hub; fake
// masters and slaves written from the wire format where a test needs exact
// or hostile frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "ffc_frame_builder.h"
#include "ffc_peer_client.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "wifi_frame_relay.h"

namespace {

namespace wire = vexo_test::ffc_wire;
using ffc_test::Peer;
using vexo_test::AirFrame;
using wire::Bytes;
using wire::Mac;

// The fake sides derive the binding key from this text, so it has to match what the devices use or
// no handshake frame can be opened.
constexpr char kPass[] = "vxFfcBindPass016";
constexpr char kAuthKey[] = "AuthKeyOfTheGateway0123456789abc";
constexpr char kUuid[] = "vexo0123456789abcdef";
constexpr Mac kMasterMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kSlaveMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x21};

// One sent frame, with addresses from the radio header and the parsed ffc part. len is the ffc
// frame without its radio wrapping, so a bind probe counts 16.
struct Seen {
    Mac src{};
    Mac dst{};
    wire::Parsed f;
    size_t len = 0;
    u8 channel = 0;
};

// Gives nothing for bytes that do not parse. A wrong hash is left in f.hash_ok for the caller to
// judge.
std::optional<Seen> read(const AirFrame &a)
{
    const auto r = wire::unradio(a.bytes);
    if (!r) {
        return std::nullopt;
    }
    const auto p = wire::parse(r->frame);
    if (!p) {
        return std::nullopt;
    }
    return Seen{r->src, r->dst, *p, r->frame.size(), a.channel};
}

// Lines of the device's log holding text.
int log_count(Peer &p, const std::string &text)
{
    // Counts lines, not occurrences. Each call fetches the whole log through a command, so the
    // device must still be running.
    int n = 0;
    for (const auto &l : p.logs()) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class FfcRoles : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Clearing the list ends the processes here, while their directories exist. Left to the
        // members' destruction, mdir and sdir would go before peers_, under running devices.
        for (auto &p : peers_) {
            EXPECT_EQ(p->sanitizer_reports(), "");
        }
        peers_.clear();
    }

    // The list holds pointers, so the returned reference stays valid while more devices are added,
    // until stop or TearDown.
    Peer &start(const Mac &mac, const std::string &dir, u8 channel = 1)
    {
        peers_.push_back(std::make_unique<Peer>(hub, mac, dir, channel));
        return *peers_.back();
    }
    // The gateway record must be stored before "init 1", which fails without it. The "m" keeps the
    // master's uuid different from the slave's.
    Peer &master(const std::string &dir)
    {
        Peer &m = start(kMasterMac, dir);
        EXPECT_EQ(m.call(std::string("gw_bi ") + kUuid + "m " + kAuthKey), 0);
        EXPECT_EQ(m.call("init 1"), 0);
        return m;
    }
    // A slave needs only its uuid, and that is not stored, so a restart through this helper sets
    // it again.
    Peer &slave(const std::string &dir, const Mac &mac = kSlaveMac, u8 channel = 1)
    {
        Peer &s = start(mac, dir, channel);
        EXPECT_EQ(s.call(std::string("gw_uuid ") + kUuid), 0);
        EXPECT_EQ(s.call("init 2"), 0);
        return s;
    }
    // The reference is dead afterwards. The destructor waits for the process to end, so a new
    // device can then open the same directory.
    void stop(Peer &p)
    {
        EXPECT_EQ(p.sanitizer_reports(), "");
        peers_.erase(std::find_if(peers_.begin(), peers_.end(), [&](auto &q) { return q.get() == &p; }));
    }

    // The first frame from a device with the command, from sent index `after`.
    std::optional<Seen> wait_cmd(const Peer &from, u8 cmd, size_t after = 0, int timeout_ms = 15000,
                                 std::function<bool(const Seen &)> more = nullptr)
    {
        // Take hub.sent_count() before the action under test and pass it as after: a reply that is
        // already out by the time of this call is then still found, and older frames are not.
        std::optional<Seen> got;
        hub.wait_sent(
            [&](const AirFrame &a) {
                if (a.from != from.index()) {
                    return false;
                }
                auto s = read(a);
                if (s && s->f.cmd == cmd && (!more || more(*s))) {
                    got = s;
                    return true;
                }
                return false;
            },
            timeout_ms, after);
        return got;
    }

    // In these tests 0 is a start without a binding, 1 a start with a stored one, 2 an open
    // window, 3 a binding made and 4 a window that ran out.
    void bind_pair(Peer &m, Peer &s, int slave_window = 10, int master_window = 10)
    {
        ASSERT_EQ(s.call("bind " + std::to_string(slave_window)), 0);
        ASSERT_EQ(m.call("bind " + std::to_string(master_window)), 0);
        // Looks for a first 3 in the whole history, so this helper suits only devices that have
        // not bound before; later bindings are awaited with a count.
        if (!s.wait_status(3) || !m.wait_status(3)) {
            dump(m);
            dump(s);
            FAIL() << "no binding";
        }
    }

    // The device's log, for a failure's message.
    static void dump(Peer &p)
    {
        std::string all;
        for (const auto &l : p.logs()) {
            all += l + "\n";
        }
        ADD_FAILURE() << "device " << p.index() << " log:\n" << all;
    }

    void inject(const Bytes &frame, const Mac &src, const Mac &dst = wire::kBroadcast)
    {
        hub.inject(wire::radio(frame, src, dst));
    }

    // Declared before peers_ and so destroyed after them, because each Peer keeps a reference to
    // the hub.
    vexo_test::RadioHub hub;
    std::vector<std::unique_ptr<Peer>> peers_;
    vexo_test::TempDir mdir;
    vexo_test::TempDir sdir;
    // The key of the handshake frames. It comes from the password alone and is the same for all
    // devices, unlike the control key.
    const Bytes fkey = wire::frame_key(kPass);
};

// ---- transport -----------------------------------------------------------------

TEST_F(FfcRoles, StartRefusalsLeaveNoRole)
{
    Peer &p = start(kMasterMac, mdir.path());
    // No stored "gw_bi": the store's error, and no role.
    EXPECT_EQ(p.call("init 1"), -6);
    // -1 is the answer without a role, so it shows that the failed start left none behind.
    EXPECT_EQ(p.call("bind 5"), -1);
    // Another role value is refused and also leaves no role.
    EXPECT_EQ(p.call("init 3"), -1);
    EXPECT_EQ(p.call("send 01"), -1);
    EXPECT_EQ(p.call(std::string("gw_bi ") + kUuid + " " + kAuthKey), 0);
    EXPECT_EQ(p.call("init 1"), 0);
    EXPECT_TRUE(p.wait_status(0));
    EXPECT_GE(p.call("modesets"), 1);  // the master puts the radio in station mode
    // Once a role runs, a second start gives -2 for either role.
    EXPECT_EQ(p.call("init 1"), -2);
    EXPECT_EQ(p.call("init 2"), -2);

    Peer &s = slave(sdir.path(), kSlaveMac);
    EXPECT_TRUE(s.wait_status(0));
    EXPECT_EQ(s.call("unbind"), -1);
    EXPECT_EQ(s.call("send 01"), -1);
    // The device process starts in sniffer mode; unlike the master, the slave does not set the
    // mode at all.
    EXPECT_EQ(s.call("modesets"), 0);
}

TEST_F(FfcRoles, ReceiveFilterTakesOnlyExactProbeRequests)
{
    Peer &s = slave(sdir.path());
    const Mac src = {0x02, 0, 0, 0, 0, 0x77};
    // Each row damages one part of a good radio frame. Bytes 0 and 1 are the frame control, 25 is
    // the SSID length, 26 to 35 the ten SSID characters, and 36 starts the vendor element.
    struct Row {
        const char *name;
        std::function<void(Bytes &)> change;
        bool answered;
    } rows[] = {
        {"exact", [](Bytes &) {}, true},
        {"vendor element 0xDE", [](Bytes &r) { r[36] = 0xDE; }, false},
        {"frame control 0x40 0x00", [](Bytes &r) { std::swap(r[0], r[1]); }, false},
        {"SSID of 9", [](Bytes &r) { r[25] = 9; }, false},
        {"SSID of 11", [](Bytes &r) { r.insert(r.begin() + 36, 'x'); r[25] = 11; }, false},
        {"other SSID text", [](Bytes &r) { r[26] = 'V'; }, false},
        {"element longer than the frame", [](Bytes &r) { r.resize(r.size() - 1); }, false},
    };
    u16 seq = 100;
    for (const Row &row : rows) {
        // A slave answers a beacon sequence once, so a reused number would look like a rejected
        // frame.
        ++seq;
        Bytes r = wire::radio(wire::frame(1, 9, seq, {0}), src);
        row.change(r);
        const size_t before = hub.sent_count();
        hub.inject(r);
        // An expected answer ends the wait at once, so it can be given 10 seconds. Expected
        // silence costs the full time and gets 400 ms.
        const bool answered = wait_cmd(s, 9, before, row.answered ? 10000 : 400,
                                       [&](const Seen &x) { return x.f.seq == seq; })
                                  .has_value();
        EXPECT_EQ(answered, row.answered) << row.name;
    }
}

TEST_F(FfcRoles, ControlOneMakesBindingsScanForRouters)
{
    Peer &m = master(mdir.path());
    EXPECT_EQ(m.call("control 2"), -1);
    EXPECT_EQ(m.call("bind 1"), 0);
    EXPECT_EQ(m.call("scans"), 0);
    ASSERT_TRUE(m.wait_status(4));

    // The result is -1 here too, although the call has an effect: the next binding scans, which
    // the count of scans shows.
    EXPECT_EQ(m.call("control 1"), -1);
    EXPECT_EQ(m.call("aps 6,1,14,6"), 0);
    const size_t before = hub.sent_count();
    EXPECT_EQ(m.call("bind 1"), 0);
    EXPECT_EQ(m.call("scans"), 1);
    // The second 4 since the start. Waiting for it means the next "bind" meets no open window.
    ASSERT_TRUE(m.wait_status(4, 15000, 2));
    // A failed scan keeps the list: later windows still hop 1 and 6 only.
    EXPECT_EQ(m.call("scanfail"), 0);
    EXPECT_EQ(m.call("bind 1"), 0);
    ASSERT_TRUE(m.wait_status(4, 15000, 3));
    EXPECT_EQ(m.call("scans"), 2);
    // Gathers the channels of both later windows. The scan found 6, 1, 14 and 6 again, which
    // leaves 1 and 6 to hop.
    std::set<u8> channels;
    const auto all = hub.sent();
    for (size_t i = before; i < all.size(); ++i) {
        const AirFrame &a = all[i];
        if (a.from == m.index()) {
            channels.insert(a.channel);
        }
    }
    EXPECT_EQ(channels, (std::set<u8>{1, 6}));
}

// ---- binding and control ---------------------------------------------------------

TEST_F(FfcRoles, BindThenControlOverTheRelay)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    bind_pair(m, s);
    EXPECT_EQ(m.statuses(), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(s.statuses(), (std::vector<int>{0, 2, 3}));

    const size_t before = hub.sent_count();
    EXPECT_EQ(m.call("send 0102"), 0);
    ASSERT_TRUE(s.wait_data(1));
    EXPECT_EQ(s.data()[0], (Bytes{1, 2}));
    const auto cmd = wait_cmd(m, 10, before);
    ASSERT_TRUE(cmd);
    // 10 header bytes, 2 of control sequence, one 16-byte cipher block for the padded payload, and
    // 4 of hash.
    EXPECT_EQ(cmd->len, 32u);
    EXPECT_EQ(cmd->f.hop, 3);
    // The payload under the control key as the wire format derives it.
    const Bytes ckey = wire::ctrl_key(kMasterMac, kAuthKey);
    // The first two data bytes are the control sequence in the clear; the cipher text starts after
    // them.
    const auto plain = wire::aes_dec(ckey, Bytes(cmd->f.data.begin() + 2, cmd->f.data.end()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (Bytes{1, 2}));
    // The slave's relay keeps the master as source, one hop less.
    const auto relay = wait_cmd(s, 10, before);
    ASSERT_TRUE(relay);
    // Source address and sequence match the master's own frame, so only the sending device and the
    // hop count tell the two apart.
    EXPECT_EQ(relay->src, kMasterMac);
    EXPECT_EQ(relay->f.hop, 2);
    EXPECT_EQ(relay->f.seq, cmd->f.seq);

    // Sizes on the air by command.
    const std::map<u8, size_t> sizes = {{1, 16}, {9, 15}, {2, 46}, {3, 46}, {4, 46}, {5, 46}, {6, 46}, {7, 30}};
    // Without the 14 bytes of header and hash, command 1 carries 2 bytes, 9 carries 1, 2 to 6
    // carry two cipher blocks, and 7 carries one.
    for (const AirFrame &a : hub.sent()) {
        const auto x = read(a);
        ASSERT_TRUE(x);
        EXPECT_TRUE(x->f.hash_ok);
        if (sizes.count(x->f.cmd) != 0) {
            EXPECT_EQ(x->len, sizes.at(x->f.cmd)) << int(x->f.cmd);
        }
    }
    // The slave's relay is the echo that the master takes as the acknowledgement.
    EXPECT_EQ(log_count(m, "ffc recv packet ack -> "), 1);
}

TEST_F(FfcRoles, EchoAfterADelayIsTimedInPolls)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    bind_pair(m, s);
    vexo_test::RelayFaults f;
    f.delay_ms = 60;
    hub.set_faults(f);
    const size_t before = hub.sent_count();
    EXPECT_EQ(m.call("send 07"), 0);
    size_t copies = 0;
    const auto all = hub.sent();
    for (size_t i = before; i < all.size(); ++i) {
        const auto x = read(all[i]);
        // Counts the data frames that the single send put on the air, repeats included.
        copies += all[i].from == m.index() && x && x->f.cmd == 10 ? 1 : 0;
    }
    std::string line;
    for (const auto &l : m.logs()) {
        if (l.find("ffc recv packet ack -> ") != std::string::npos) {
            line = l;
        }
    }
    ASSERT_FALSE(line.empty());
    // The 12 characters of the label are skipped, and stoi stops at the first character after the
    // number.
    const int ms = std::stoi(line.substr(line.find("ack time -> ") + 12));
    EXPECT_EQ(ms % 50, 0);
    EXPECT_LE(ms, 300);
    // 60 ms each way and the relay's delay: never within the first two polls
    // of the attempt that drew the echo (a loaded machine may need the second).
    if (copies == 8) {
        // The two delays add up to 120 ms, past the polls at 50 and 100, so 150 is the earliest
        // reading.
        EXPECT_GE(ms, 150);
    }
}

TEST_F(FfcRoles, NoEchoAndNoBeaconAnswerIsAFailure)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    bind_pair(m, s);
    const int slave_index = s.index();
    vexo_test::RelayFaults f;
    // Only frames from the slave are lost. The master's frames still arrive, so the payload is
    // delivered although the send reports -5.
    f.drop_if = [slave_index](const AirFrame &a) { return a.from == slave_index; };
    hub.set_faults(f);
    EXPECT_EQ(m.call("send 0a"), -5);
    EXPECT_EQ(log_count(m, "ffc send cmd failed, current cahnnel -> 1"), 1);
    // The slave heard it all the same.
    EXPECT_TRUE(s.wait_data(1));
}

TEST_F(FfcRoles, HuntFindsTheSlaveOnItsNewChannel)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    // The hunt runs outside a binding window.
    bind_pair(m, s, 5, 5);
    // 4 marks the end of the master's window, after which a failed send may hunt.
    ASSERT_TRUE(m.wait_status(4));
    // Only the slave moves. The master gets no echo on channel 1 and has to look for it, which
    // leaves the master on 6 as well.
    ASSERT_EQ(s.call("channel 6"), 0);
    const size_t before = hub.sent_count();
    EXPECT_EQ(m.call("send 0b0c"), 0);
    if (!s.wait_data(1)) {
        dump(m);
        dump(s);
        FAIL();
    }
    EXPECT_EQ(s.data()[0], (Bytes{0x0b, 0x0c}));
    EXPECT_EQ(m.call("getchannel"), 6);
    const auto answer = wait_cmd(s, 9, before);
    ASSERT_TRUE(answer);
    // The single data byte of a beacon answer is the slave's channel, which tells the master where
    // to stay.
    EXPECT_EQ(answer->f.data, (Bytes{6}));
}

TEST_F(FfcRoles, OversizedPayloadIsRefusedBeforeAnythingIsSent)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    EXPECT_EQ(m.call("send 01"), -1);  // not bound
    bind_pair(m, s);
    const size_t before = hub.sent_count();
    // Padding adds at least one byte, so 224 bytes grow to 240. With the control sequence and the
    // 14 bytes of header and hash that makes 256, one more than the builder accepts.
    EXPECT_EQ(m.call("sendlen 224"), -2);
    EXPECT_FALSE(wait_cmd(m, 10, before, 300));
    // 223 bytes pad to 224, and 2 + 14 more give the 240 checked below.
    EXPECT_EQ(m.call("sendlen 223"), 0);
    const auto cmd = wait_cmd(m, 10, before);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->len, 240u);
    ASSERT_TRUE(s.wait_data(1));
    EXPECT_EQ(s.data()[0].size(), 223u);
}

TEST_F(FfcRoles, UnbindEndsControlUntilTheNextBinding)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    bind_pair(m, s, 5, 5);
    ASSERT_TRUE(m.wait_status(4));
    EXPECT_EQ(m.call("unbind"), 0);
    EXPECT_EQ(m.call("send 01"), -1);
    // A new binding window binds the slave again under the new control sequence.
    ASSERT_EQ(s.call("bind 10"), 0);
    ASSERT_EQ(m.call("bind 10"), 0);
    // The first binding already left a 3 in both lists, so only a second one proves the new
    // binding.
    ASSERT_TRUE(s.wait_status(3, 15000, 2));
    ASSERT_TRUE(m.wait_status(3, 15000, 2));
    EXPECT_EQ(m.call("send 99"), 0);
    ASSERT_TRUE(s.wait_data(1));
}

TEST_F(FfcRoles, RestartRestoresStatusWithoutTraffic)
{
    {
        Peer &m = master(mdir.path());
        Peer &s = slave(sdir.path());
        bind_pair(m, s, 5, 5);
        ASSERT_TRUE(m.wait_status(4));
        // Both processes have to end before the directories are used again; after that the binding
        // exists only in the stores.
        stop(m);
        stop(s);
    }
    const size_t before = hub.sent_count();
    // Started on channel 9 on purpose: reading 1 afterwards shows that the stored channel was
    // restored.
    Peer &m = start(kMasterMac, mdir.path(), 9);
    EXPECT_EQ(m.call(std::string("gw_bi ") + kUuid + "m " + kAuthKey), 0);
    EXPECT_EQ(m.call("init 1"), 0);
    EXPECT_TRUE(m.wait_status(1));
    EXPECT_EQ(m.call("getchannel"), 1);
    Peer &s = slave(sdir.path());
    EXPECT_TRUE(s.wait_status(1));
    // Half a second without a frame from the new master: restoring is done from the store, not by
    // asking the slave.
    EXPECT_FALSE(hub.wait_sent([&](const AirFrame &a) { return a.from == m.index(); }, 500, before));
    // Bound again without a window.
    EXPECT_EQ(m.call("send 42"), 0);
    ASSERT_TRUE(s.wait_data(1));
}

TEST_F(FfcRoles, UnbindingMovesTheControlSequence)
{
    // Row one: 0x10 + 0x20 + 1 = 0x31. In row two the same 16-bit sum would come back to the old
    // value 0x10, yet 0x11 is expected, so the sequence changes there too.
    struct Row {
        u16 ctrl;
        u16 pkt;
        u16 expect;
    } rows[] = {{0x0010, 0x0020, 0x0031}, {0x0010, 0xFFFF, 0x0011}};
    for (const Row &row : rows) {
        vexo_test::TempDir dir;
        Peer &m = start(kMasterMac, dir.path());
        ASSERT_EQ(m.call(std::string("gw_bi ") + kUuid + " " + kAuthKey), 0);
        // The records go in before "init 1", which reads them: the master then reports 1 as if it
        // had been bound before.
        ASSERT_EQ(m.call("record ffc_ctrl ctrl_seq u16 " + std::to_string(row.ctrl)), 0);
        ASSERT_EQ(m.call("record ffc_pkt pkt_seq u16 " + std::to_string(row.pkt)), 0);
        ASSERT_EQ(m.call("record ffc_status status u8 2"), 0);
        ASSERT_EQ(m.call("record ffc_channel channel u8 6"), 0);
        ASSERT_EQ(m.call("init 1"), 0);
        EXPECT_TRUE(m.wait_status(1));
        EXPECT_EQ(m.call("unbind"), 0);
        EXPECT_EQ(m.call("send 01"), -1);
        // The window starts at the stored channel's place in the list, with
        // consecutive sequences; a beacon answer turns it to bind probes
        // carrying the new control sequence.
        const size_t at = hub.sent_count();
        ASSERT_EQ(m.call("bind 5"), 0);
        const auto first = wait_cmd(m, 9, at);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->channel, 6);
        // A sequence other than the first one skips repeats of the same beacon and finds the next
        // hop.
        const auto second = wait_cmd(m, 9, at, 15000, [&](const Seen &x) { return x.f.seq != first->f.seq; });
        ASSERT_TRUE(second);
        EXPECT_EQ(second->channel, 7);
        EXPECT_EQ(second->f.seq, static_cast<u16>(first->f.seq + 1));
        inject(wire::frame(1, 9, 9, {11}), {0x02, 0, 0, 0, 0, 0x44});
        const auto probe = wait_cmd(m, 1, at);
        ASSERT_TRUE(probe);
        // The probe carries only the new control sequence, high byte first, and goes out on
        // channel 11, which the injected answer named.
        EXPECT_EQ(probe->f.data, wire::be16(row.expect));
        EXPECT_EQ(probe->channel, 11);
        stop(m);
    }
}

// ---- a slave against masters written from the wire format ---------------------

struct FakeMaster {
    Mac mac;
    u16 ctrl_seq;
    std::string auth;
    // Fixed, so that the wrapped key and the proof can be computed here and compared byte by byte.
    Bytes mnonce = Bytes(16, 0x5C);
    // Depends on the address and the auth text, so two fake masters have different control keys.
    Bytes key() const { return wire::ctrl_key(mac, auth); }
};

class FfcSlaveWire : public FfcRoles {
protected:
    // Runs the handshake of fm with the slave up to its auth request; the
    // result is sent unless result is 0.
    bool handshake(Peer &s, const FakeMaster &fm, u8 result, bool join = true)
    {
        // The order is bind probe 1, bind request 2, bind response 5, join request 3, join
        // response 6, auth request 4, auth result 7. The slave sends 2, 3 and 4. With join false
        // it stops after 3, leaving the slave without its join response.
        const Bytes id = wire::id_digest(kUuid);
        // Taken anew before each injected frame, so a frame from an earlier step is not mistaken
        // for the next answer.
        size_t at = hub.sent_count();
        inject(wire::frame(1, 1, 1, wire::be16(fm.ctrl_seq)), fm.mac);
        auto req = wait_cmd(s, 2, at);
        if (!req) {
            return false;
        }
        EXPECT_EQ(wire::aes_dec(fkey, req->f.data), id);
        at = hub.sent_count();
        inject(wire::frame(1, 5, 1, wire::aes_enc(fkey, wire::cat({wire::be16(fm.ctrl_seq), fm.mnonce}))), fm.mac,
               s.mac());
        auto join_req = wait_cmd(s, 3, at);
        if (!join_req || !join) {
            return join_req.has_value();
        }
        EXPECT_EQ(join_req->dst, fm.mac);
        const auto jn = wire::aes_dec(fkey, join_req->f.data);
        if (!jn) {
            return false;
        }
        at = hub.sent_count();
        // The control key travels mixed with a value made from the identity digest and both
        // nonces. The leading 2 names the type and also goes into the mixing.
        const Bytes wrapped = wire::wrap(2, fm.key(), id, fm.mnonce, *jn);
        inject(wire::frame(1, 6, 1, wire::aes_enc(fkey, wire::cat({Bytes{2}, wrapped}))), fm.mac, s.mac());
        auto auth = wait_cmd(s, 4, at);
        if (!auth) {
            return false;
        }
        EXPECT_EQ(auth->dst, fm.mac);
        const auto p = wire::aes_dec(fkey, auth->f.data);
        EXPECT_TRUE(p);
        if (p) {
            // The proof covers the control key, so a match shows that the slave unwrapped it
            // correctly. Type 3 leads the data and enters the proof too.
            EXPECT_EQ(*p, wire::cat({Bytes{3}, wire::proof(3, id, fm.mnonce, *jn, fm.key())}));
        }
        // 0 stands for no frame at all and leaves the slave waiting for its result.
        if (result != 0) {
            inject(wire::frame(1, 7, 1, wire::aes_enc(fkey, {result})), fm.mac, s.mac());
        }
        return true;
    }
    void command(const FakeMaster &fm, u16 seq, const Bytes &payload, u8 hop = 3)
    {
        // Broadcast, with the control sequence in the clear ahead of the payload, which is
        // encrypted under this master's own key.
        inject(wire::frame(hop, 10, seq, wire::cat({wire::be16(fm.ctrl_seq), wire::aes_enc(fm.key(), payload)})),
               fm.mac);
    }
};

// Different address, control sequence and key for each, so a mix-up of the two shows in whichever
// of them a test checks.
const FakeMaster kA{{0x02, 0, 0, 0, 0, 0xA1}, 0x0101, "keyA"};
const FakeMaster kB{{0x02, 0, 0, 0, 0, 0xB1}, 0x0202, "keyB"};

TEST_F(FfcSlaveWire, BeaconsAreAnsweredOncePerSequence)
{
    Peer &s = slave(sdir.path());
    const Mac src = {0x02, 0, 0, 0, 0, 0x55};
    auto answered = [&](u16 seq, int wait) {
        const size_t at = hub.sent_count();
        inject(wire::frame(1, 9, seq, {0}), src);
        return wait_cmd(s, 9, at, wait, [&](const Seen &x) { return x.f.seq == seq; }).has_value();
    };
    EXPECT_FALSE(answered(0, 400));  // the cache starts with zeros
    EXPECT_TRUE(answered(5, 10000));
    EXPECT_FALSE(answered(5, 400));
    // 10 to 18 are nine sequences, which with 5 make ten. One more, 19, then pushes 5 out.
    for (u16 q = 10; q < 19; ++q) {
        EXPECT_TRUE(answered(q, 10000));
    }
    // Ten others recorded: 0 has left the cache, 5 is still in it.
    EXPECT_FALSE(answered(5, 400));
    EXPECT_TRUE(answered(19, 10000));
    EXPECT_TRUE(answered(0, 10000));
}

TEST_F(FfcSlaveWire, AuthResultsAndTheFirstProbeOnly)
{
    Peer &s = slave(sdir.path());
    ASSERT_EQ(s.call("bind 20"), 0);
    // Result 3 sends the slave back to bind requests.
    ASSERT_TRUE(handshake(s, kA, 0));
    size_t at = hub.sent_count();
    // Sent by hand rather than by handshake, so that the sent index is taken just before it and
    // the new bind request is told from the old ones.
    inject(wire::frame(1, 7, 1, wire::aes_enc(fkey, {3})), kA.mac, s.mac());
    ASSERT_TRUE(wait_cmd(s, 2, at));
    // A second bind probe in the window is not taken.
    inject(wire::frame(1, 1, 1, wire::be16(kB.ctrl_seq)), kB.mac);
    // The log line shows that the probe arrived and was turned down. Silence alone could also mean
    // that it had not been handled yet.
    ASSERT_TRUE(vexo_test::wait_until([&] { return log_count(s, "ffc status 2, command [1] is  ignore") == 1; }));
    EXPECT_EQ(s.statuses(), (std::vector<int>{0, 2}));
}

TEST_F(FfcSlaveWire, AuthExistEndsTheWindowSilently)
{
    Peer &s = slave(sdir.path());
    ASSERT_EQ(s.call("bind 3"), 0);
    ASSERT_TRUE(handshake(s, kA, 2));
    // The window's timer was stopped: no status 4.
    EXPECT_FALSE(s.wait_status(4, 4500));
    EXPECT_EQ(s.statuses(), (std::vector<int>{0, 2}));
}

TEST_F(FfcSlaveWire, WindowEndingInJoinLeavesTheEntryUnstored)
{
    {
        Peer &s = slave(sdir.path());
        ASSERT_EQ(s.call("bind 3"), 0);
        // Stops before the join response, so the window runs out while the entry is still
        // incomplete. The restarted slave then counts no master in its store.
        ASSERT_TRUE(handshake(s, kA, 0, false));
        ASSERT_TRUE(s.wait_status(4));
        stop(s);
    }
    Peer &s = slave(sdir.path());
    EXPECT_TRUE(s.wait_status(0));
    EXPECT_EQ(log_count(s, "ffc info -> master num 0"), 1);
}

TEST_F(FfcSlaveWire, RelaysWithHopZeroAndAtMostThreePending)
{
    Peer &s = slave(sdir.path());
    ASSERT_EQ(s.call("bind 20"), 0);
    ASSERT_TRUE(handshake(s, kA, 1));
    ASSERT_TRUE(s.wait_status(3));
    // Hop 1 is still relayed, with hop 0.
    size_t at = hub.sent_count();
    command(kA, 300, {0x11}, 1);
    ASSERT_TRUE(s.wait_data(1));
    const auto relay = wait_cmd(s, 10, at);
    ASSERT_TRUE(relay);
    // Hop 0 is ignored on receipt, so the frame travels no further than this.
    EXPECT_EQ(relay->f.hop, 0);
    EXPECT_EQ(relay->src, kA.mac);
    // The same sequence again is neither delivered nor relayed.
    command(kA, 300, {0x11});
    // Four at once: all four delivered, three relayed.
    at = hub.sent_count();
    // Each command has its own sequence, 400 to 403, because a repeated one would be dropped as
    // already seen.
    for (u16 q = 0; q < 4; ++q) {
        command(kA, static_cast<u16>(400 + q), {static_cast<u8>(q)});
    }
    // One payload from sequence 300 and four from here. The repeated 300 adds none, so a sixth
    // would be an error.
    ASSERT_TRUE(s.wait_data(5));
    EXPECT_FALSE(s.wait_data(6, 300));
    // Waiting for the third relay first lets the pending ones go out, so the silence about 403
    // means that it was not queued.
    ASSERT_TRUE(wait_cmd(s, 10, at, 10000, [](const Seen &x) { return x.f.seq == 402; }));
    EXPECT_FALSE(wait_cmd(s, 10, at, 500, [](const Seen &x) { return x.f.seq == 403; }));
    // A master with another control sequence (unbound) is refused.
    FakeMaster other = kA;
    // Address and key stay those of a bound master; only the control sequence differs, and that
    // alone must stop the payload.
    other.ctrl_seq = 0x0999;
    command(other, 500, {0x22});
    EXPECT_FALSE(s.wait_data(6, 300));
}

TEST_F(FfcSlaveWire, ACommandDuringAHandshakeLeavesItsEntry)
{
    Peer &s = slave(sdir.path());
    ASSERT_EQ(s.call("bind 20"), 0);
    ASSERT_TRUE(handshake(s, kA, 1));
    ASSERT_TRUE(s.wait_status(3));
    // A second window while bound to A, so that A's commands and B's handshake overlap.
    ASSERT_EQ(s.call("bind 20"), 0);
    // B's bind probe and bind response lock the handshake on B...
    const Bytes id = wire::id_digest(kUuid);
    size_t at = hub.sent_count();
    inject(wire::frame(1, 1, 1, wire::be16(kB.ctrl_seq)), kB.mac);
    ASSERT_TRUE(wait_cmd(s, 2, at));
    at = hub.sent_count();
    inject(wire::frame(1, 5, 1, wire::aes_enc(fkey, wire::cat({wire::be16(kB.ctrl_seq), kB.mnonce}))), kB.mac,
           s.mac());
    const auto join = wait_cmd(s, 3, at);
    ASSERT_TRUE(join);
    // ...then A commands: the payload reaches the host...
    command(kA, 700, {0x33});
    ASSERT_TRUE(s.wait_data(1));
    // ...and the handshake goes on with B.
    at = hub.sent_count();
    const auto jn = wire::aes_dec(fkey, join->f.data);
    ASSERT_TRUE(jn);
    // Answers the join request captured before A's command. A slave that had switched to A's entry
    // could not use this wrapped key.
    inject(wire::frame(1, 6, 1,
                       wire::aes_enc(fkey, wire::cat({Bytes{2}, wire::wrap(2, kB.key(), id, kB.mnonce, *jn)}))),
           kB.mac, s.mac());
    const auto auth = wait_cmd(s, 4, at, 15000, [&](const Seen &x) { return x.dst == kB.mac; });
    ASSERT_TRUE(auth);
    const auto p = wire::aes_dec(fkey, auth->f.data);
    ASSERT_TRUE(p);
    // The proof matches only with B's nonce and key together with the slave's nonce from before
    // the command.
    EXPECT_EQ(*p, wire::cat({Bytes{3}, wire::proof(3, id, kB.mnonce, *jn, kB.key())}));
    EXPECT_FALSE(wait_cmd(s, 4, at, 300, [&](const Seen &x) { return x.dst == kA.mac; }));
}

TEST_F(FfcSlaveWire, SixthMasterReplacesTheOldest)
{
    {
        Peer &s = slave(sdir.path());
        for (u8 i = 0; i < 6; ++i) {
            // Six masters with their own address, control sequence and key. The last byte of the
            // address gives the order of binding.
            FakeMaster fm{{0x02, 0, 0, 0, 0x10, i}, static_cast<u16>(0x1000 + i), "key" + std::to_string(i)};
            ASSERT_EQ(s.call("bind 20"), 0);
            ASSERT_TRUE(handshake(s, fm, 1)) << int(i);
            // The count grows with each round, since the statuses of earlier rounds stay in the
            // list.
            ASSERT_TRUE(s.wait_status(3, 15000, i + 1u));
        }
        stop(s);
    }
    Peer &s = slave(sdir.path());
    EXPECT_TRUE(s.wait_status(1));
    // The number is logged after a restart, so it shows what was stored: five entries after six
    // bindings.
    EXPECT_EQ(log_count(s, "ffc info -> master num 5"), 1);
    const FakeMaster first{{0x02, 0, 0, 0, 0x10, 0}, 0x1000, "key0"};
    const FakeMaster sixth{{0x02, 0, 0, 0, 0x10, 5}, 0x1005, "key5"};
    // The replaced master speaks first. If its command were still accepted, 0x01 would be the
    // first payload and the last check would fail.
    command(first, 1, {0x01});
    command(sixth, 2, {0x06});
    ASSERT_TRUE(s.wait_data(1));
    EXPECT_FALSE(s.wait_data(2, 300));
    EXPECT_EQ(s.data()[0], (Bytes{0x06}));
}

// ---- a master against slaves written from the wire format -----------------------

TEST_F(FfcRoles, MasterChecksProofsAndCountsEachSlaveOnce)
{
    Peer &m = master(mdir.path());
    ASSERT_EQ(m.call("bind 8"), 0);
    const Mac slaves[] = {{0x02, 0, 0, 0, 0x30, 1}, {0x02, 0, 0, 0, 0x30, 2}};
    // A beacon answer naming channel 1 locks the master there.
    size_t at = hub.sent_count();
    inject(wire::frame(1, 9, 1, {1}), slaves[0]);
    // A bind probe shows that the master has stopped hopping and takes requests.
    ASSERT_TRUE(wait_cmd(m, 1, at));
    for (int i = 0; i < 2; ++i) {
        const std::string uuid = "slave" + std::to_string(i);
        const Bytes id = wire::id_digest(uuid);
        at = hub.sent_count();
        inject(wire::frame(1, 2, 1, wire::aes_enc(fkey, id)), slaves[i]);
        // Filtered by destination, so a frame meant for the other slave is not taken as the
        // answer.
        const auto rsp = wait_cmd(m, 5, at, 10000, [&](const Seen &x) { return x.dst == slaves[i]; });
        ASSERT_TRUE(rsp);
        const auto br = wire::aes_dec(fkey, rsp->f.data);
        ASSERT_TRUE(br);
        // The bind response is the control sequence, 2 bytes, followed by the master's nonce.
        const Bytes mnonce(br->begin() + 2, br->end());
        // A repeated bind request gets the same nonce.
        at = hub.sent_count();
        inject(wire::frame(1, 2, 2, wire::aes_enc(fkey, id)), slaves[i]);
        const auto rsp2 = wait_cmd(m, 5, at, 10000, [&](const Seen &x) { return x.dst == slaves[i]; });
        ASSERT_TRUE(rsp2);
        // The decrypted contents are compared, so both the control sequence and the nonce must
        // repeat.
        EXPECT_EQ(wire::aes_dec(fkey, rsp2->f.data), br);
        const Bytes jn(16, static_cast<u8>(0x40 + i));
        at = hub.sent_count();
        inject(wire::frame(1, 3, 1, wire::aes_enc(fkey, jn)), slaves[i], kMasterMac);
        const auto jr = wait_cmd(m, 6, at);
        ASSERT_TRUE(jr);
        const auto jp = wire::aes_dec(fkey, jr->f.data);
        ASSERT_TRUE(jp);
        ASSERT_EQ((*jp)[0], 2);
        // Wrapping is its own inverse: the same call with the same nonces turns the wrapped bytes
        // back into the control key.
        const Bytes key = wire::wrap(2, Bytes(jp->begin() + 1, jp->end()), id, mnonce, jn);
        EXPECT_EQ(key, wire::ctrl_key(kMasterMac, kAuthKey));
        // Sends one auth request and gives the decrypted result, or empty bytes without an answer,
        // which match none of the results expected below.
        auto auth = [&](u8 type, Bytes proof) {
            const size_t a = hub.sent_count();
            inject(wire::frame(1, 4, 1, wire::aes_enc(fkey, wire::cat({Bytes{type}, proof}))), slaves[i],
                   kMasterMac);
            const auto r = wait_cmd(m, 7, a);
            return r ? wire::aes_dec(fkey, r->f.data).value_or(Bytes{}) : Bytes{};
        };
        Bytes wrong = wire::proof(3, id, mnonce, jn, key);
        wrong[0] ^= 1;
        // A proof with one flipped bit and the unknown type 5 both get result 3, and the slave may
        // try again afterwards.
        EXPECT_EQ(auth(3, wrong), Bytes{3});
        EXPECT_EQ(auth(5, Bytes(16, 0)), Bytes{3});
        // The first slave proves itself with type 3, the second with type 4, so both accepted
        // types bind a new slave.
        EXPECT_EQ(auth(i == 0 ? 3 : 4, wire::proof(i == 0 ? 3 : 4, id, mnonce, jn, key)), Bytes{1});
        EXPECT_EQ(auth(4, wire::proof(4, id, mnonce, jn, key)), Bytes{1});
    }
    // Each slave's repeated auth got result 1 again, but the list holds just two 3s: a repeat is
    // answered and not counted.
    ASSERT_TRUE(m.wait_status(4));
    EXPECT_EQ(m.statuses(), (std::vector<int>{0, 2, 3, 3, 4}));
    EXPECT_EQ(log_count(m, "ffc unknown auth"), 2);
}

// ---- concurrency and secrets ---------------------------------------------------------

TEST_F(FfcRoles, HostSendsWhileTheHopTimerBeacons)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    bind_pair(m, s);
    // Another window keeps the hop timer sending while host threads send and
    // the slave's relays arrive.
    ASSERT_EQ(m.call("bind 10"), 0);
    // Concurrent sends share one echo value, so some may end in a hunt: only
    // what went on the air is checked here.
    EXPECT_GE(m.call("sendmany 3 3 0a0b0c", 120000), 0);
    EXPECT_TRUE(s.wait_data(1));
    for (const Bytes &d : s.data()) {
        // Payloads mixed between threads would differ from the one text that all of them send.
        EXPECT_EQ(d, (Bytes{0x0a, 0x0b, 0x0c}));
    }
    // The hop timer and three host threads build frames at the same time. If they shared a buffer
    // without a lock, a frame could go out half overwritten and fail its hash or version here.
    for (const AirFrame &a : hub.sent()) {
        const auto x = read(a);
        ASSERT_TRUE(x);
        EXPECT_TRUE(x->f.hash_ok);
        EXPECT_EQ(x->f.version, 1);
        if (a.from == m.index() && x->f.cmd == 10) {
            // The hash only shows that a frame is whole; decrypting shows that the right payload
            // is in it.
            const auto p =
                wire::aes_dec(wire::ctrl_key(kMasterMac, kAuthKey), Bytes(x->f.data.begin() + 2, x->f.data.end()));
            ASSERT_TRUE(p);
            EXPECT_EQ(*p, (Bytes{0x0a, 0x0b, 0x0c}));
        }
    }
}

TEST_F(FfcRoles, SecretsNeverReachTheLog)
{
    Peer &m = master(mdir.path());
    Peer &s = slave(sdir.path());
    bind_pair(m, s);
    EXPECT_EQ(m.call("send 01"), 0);
    ASSERT_TRUE(s.wait_data(1));
    // Both sides are lowered, so a key printed with upper-case digits is found too.
    auto lower = [](std::string x) {
        std::transform(x.begin(), x.end(), x.begin(), ::tolower);
        return x;
    };
    // The password and auth key are searched as text and the two derived keys as hex digits, the
    // form in which a log would show bytes.
    const std::vector<std::string> secrets = {kPass, lower(kAuthKey), ffc_test::hex(fkey),
                                              ffc_test::hex(wire::ctrl_key(kMasterMac, kAuthKey))};
    for (Peer *p : {&m, &s}) {
        const auto lines = p->logs();
        // An empty log would pass the search without proving anything, so a minimum of lines is
        // required first.
        EXPECT_GT(lines.size(), 10u);
        for (const auto &l : lines) {
            const std::string low = lower(l);
            for (const auto &secret : secrets) {
                EXPECT_EQ(low.find(lower(secret)), std::string::npos) << l;
            }
        }
    }
}

}  // namespace
