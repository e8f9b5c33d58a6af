// One frame-control device in a process of its own: the library with the
// fake Wi-Fi table behind the radio hub of the test that started it, driven
// by text commands on a control socket.
//
// Environment: FFC_RADIO_FD, FFC_CTRL_FD (inherited sockets), FFC_DIR (its
// key-value store), FFC_MAC (12 hex digits), FFC_CHANNEL.
// Commands (each answered "rc <n>"): gw_bi <uuid> <auth_key> | gw_uuid <uuid>
// | init <role> | bind <s> | unbind | send <hex> | control <n> | channel <n>
// | aps <c,c,...> | scanfail | sendmany <threads> <each> <hex> | logs <file>
// | record <key> <field> <u8|u16> <value> (a typed record, as the roles keep
// them) | exit. Events: "status <n>", "data <hex>".
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host_tables.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "vexo_wifi_ffc.h"
#include "vexo_ws_db.h"
#include "wifi_frame_relay.h"

namespace {

// Set in main before "init" can register the callbacks, which send on it as well.
int g_ctrl = -1;

// One call sends one message. The result is dropped because a lost parent is noticed by recv in
// main, and MSG_NOSIGNAL keeps the failed send from killing the process.
void emit(const std::string &s)
{
    (void)!::send(g_ctrl, s.data(), s.size(), MSG_NOSIGNAL);
}

std::string hex(const u8 *d, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", d[i]);
        out += b;
    }
    return out;
}

std::vector<u8> unhex(const std::string &h)
{
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void on_status(int state)
{
    emit("status " + std::to_string(state));
}

void on_data(const u8 *data, u16 len)
{
    emit("data " + hex(data, len));
}

int store_gw_bi(const std::string &uuid, const std::string &auth_key)
{
    // Starts from the current record so that the other fields keep their values. The stored
    // "gw_bi" is then written from the same struct, so the running and the stored copy agree;
    // snprintf cuts overlong text to the field.
    gw_base_if_s bi{};
    gw_cntl_copy_base_if(&bi);
    std::snprintf(bi.uuid, sizeof(bi.uuid), "%s", uuid.c_str());
    std::snprintf(bi.auth_key, sizeof(bi.auth_key), "%s", auth_key.c_str());
    gw_cntl_set_base_if(&bi);
    wd_utils_field_s f[] = {{"uuid", WD_FT_TEXT, bi.uuid, sizeof(bi.uuid)},
                            {"auth_key", WD_FT_TEXT, bi.auth_key, sizeof(bi.auth_key)}};
    return wd_utils_serialize_save("gw_bi", f, 2);
}

int send_many(int threads, int each, const std::vector<u8> &payload)
{
    // Shared by reference between the senders, hence atomic. It is read after the joins, so the
    // result covers all threads times each calls.
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                if (vexo_iot_wifi_ffc_send(payload.data(), static_cast<u16>(payload.size())) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    return failures.load();
}

int run(vexo_test::LogCapture &logs, const std::string &line)
{
    // Arguments are read by type with the stream, so a number that is left out reads as 0 and a
    // text as empty.
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto &wifi = vexo_test::FakeWifi::instance();
    if (cmd == "gw_bi") {
        std::string uuid, key;
        in >> uuid >> key;
        return store_gw_bi(uuid, key);
    }
    if (cmd == "gw_uuid") {
        std::string uuid;
        in >> uuid;
        // Starts from a zeroed record and stores nothing, unlike "gw_bi", so a restarted device
        // has to be given its uuid again.
        gw_base_if_s bi{};
        std::snprintf(bi.uuid, sizeof(bi.uuid), "%s", uuid.c_str());
        gw_cntl_set_base_if(&bi);
        return 0;
    }
    int n = 0;
    std::string arg;
    if (cmd == "init") {
        in >> n;
        return vexo_iot_wifi_ffc_init(static_cast<u8>(n), on_status, on_data);
    }
    if (cmd == "bind") {
        in >> n;
        return vexo_iot_wifi_ffc_bind(static_cast<u8>(n));
    }
    if (cmd == "unbind") {
        return vexo_iot_wifi_ffc_unbind(0);
    }
    if (cmd == "send") {
        in >> arg;
        const std::vector<u8> p = unhex(arg);
        // "send" without hex digits goes down as a null pointer with length 0.
        return vexo_iot_wifi_ffc_send(p.empty() ? nullptr : p.data(), static_cast<u16>(p.size()));
    }
    if (cmd == "sendlen") {
        in >> n;
        // Filler of an exact length, for trying the size limit without a long hex text.
        const std::vector<u8> p(static_cast<size_t>(n), 0x5A);
        return vexo_iot_wifi_ffc_send(p.data(), static_cast<u16>(n));
    }
    if (cmd == "sendmany") {
        int threads = 0, each = 0;
        in >> threads >> each >> arg;
        return send_many(threads, each, unhex(arg));
    }
    if (cmd == "control") {
        in >> n;
        return vexo_iot_wifi_ffc_control(n);
    }
    if (cmd == "channel") {
        in >> n;
        // The state is copied out, changed and set back, so the other fields stay as they were.
        auto s = wifi.state();
        s.channel = static_cast<u8>(n);
        wifi.set_state(s);
        return 0;
    }
    if (cmd == "getchannel") {
        // Here the result is the value itself, not a status: a device on channel 6 answers "rc 6".
        return wifi.state().channel;
    }
    if (cmd == "aps") {
        in >> arg;
        auto s = wifi.state();
        s.aps.clear();
        std::istringstream list(arg);
        std::string c;
        while (std::getline(list, c, ',')) {
            wifi_ap_info_s ap{};
            ap.channel = static_cast<u8>(std::stoi(c));
            s.aps.push_back(ap);
        }
        wifi.set_state(s);
        // Takes back an earlier "scanfail", so a new list also makes scans succeed again.
        wifi.set_result("all_ap_scan", 0);
        return 0;
    }
    if (cmd == "scanfail") {
        wifi.set_result("all_ap_scan", -1);
        return 0;
    }
    if (cmd == "scans") {
        return static_cast<int>(wifi.count("all_ap_scan"));
    }
    if (cmd == "modesets") {
        return static_cast<int>(wifi.count("set_work_mode"));
    }
    if (cmd == "record") {
        std::string key, field, type;
        long value = 0;
        in >> key >> field >> type >> value;
        // Both widths are prepared and the field points at the one its type names; a type other
        // than "u8" is saved as two bytes. v, b and field must outlive the save because f only
        // points to them.
        u16 v = static_cast<u16>(value);
        u8 b = static_cast<u8>(value);
        wd_utils_field_s f = type == "u8" ? wd_utils_field_s{field.c_str(), WD_FT_UINT8, &b, 1}
                                          : wd_utils_field_s{field.c_str(), WD_FT_UINT16, &v, 2};
        return wd_utils_serialize_save(key.c_str(), &f, 1);
    }
    if (cmd == "logs") {
        in >> arg;
        // Closed when this branch returns, before main sends the reply, so the test that asked can
        // read the whole file at once.
        std::ofstream out(arg);
        for (const auto &l : logs.lines()) {
            out << l << "\n";
        }
        return 0;
    }
    // A mistyped command still gets an answer, and its test fails on the value instead of waiting
    // for a timeout.
    return -100;
}

}  // namespace

int main()
{
    const char *radio = std::getenv("FFC_RADIO_FD");
    const char *ctrl = std::getenv("FFC_CTRL_FD");
    const char *dir = std::getenv("FFC_DIR");
    const char *mac = std::getenv("FFC_MAC");
    const char *channel = std::getenv("FFC_CHANNEL");
    // The channel may be left out and becomes 1. Leaving with 2 closes the control socket, which
    // the waiting test sees as a lost device.
    if (radio == nullptr || ctrl == nullptr || dir == nullptr || mac == nullptr) {
        std::fprintf(stderr, "ffc_peer: missing environment\n");
        return 2;
    }
    g_ctrl = std::atoi(ctrl);
    vexo_test::start_runtime_base();
    vexo_test::LogCapture logs;
    const std::string path = std::string(dir) + "/";
    if (ws_db_init(path.c_str(), nullptr) != 0 || system_timer_init() != 0) {
        std::fprintf(stderr, "ffc_peer: start failed\n");
        return 2;
    }
    auto &wifi = vexo_test::FakeWifi::instance();
    wifi.reset();
    auto s = wifi.state();
    const std::vector<u8> m = unhex(mac);
    // A short FFC_MAC copies only the bytes it has; a longer one is cut at six.
    std::memcpy(s.mac[0].mac, m.data(), std::min<size_t>(6, m.size()));
    s.channel = static_cast<u8>(channel == nullptr ? 1 : std::atoi(channel));
    s.mode = WWM_SNIFFER;
    wifi.set_state(s);
    // The radio is attached after the address and channel are set, and "ready" comes last, so the
    // test goes on only when frames and commands can be taken.
    vexo_test::wifi_frame_relay_attach(std::atoi(radio));
    emit("ready");
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::recv(g_ctrl, buf.data(), buf.size(), 0);
        // 0 means the test closed its end; that and an error both end the device like "exit".
        if (n <= 0) {
            break;
        }
        const std::string line(buf.data(), static_cast<size_t>(n));
        if (line == "exit") {
            break;
        }
        // One reply for each command, unknown ones included, because the test pairs them by order.
        // Events raised inside run can go out ahead of the reply.
        emit("rc " + std::to_string(run(logs, line)));
    }
    // _exit does not flush stdio, so output still buffered would be missing from the file the test
    // reads.
    std::fflush(stdout);
    std::fflush(stderr);
    // Library threads keep running; leave without tearing the process down.
    _exit(0);
}
