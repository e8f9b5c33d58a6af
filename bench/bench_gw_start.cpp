// The whole gateway against the cloud stand-in (HTTPS discovery and API,
// mosquitto, the cloud's MQTT client), started here in-process:
//  1. the time from the library's start (vexo_iot_init_params) to "cloud
//     connected" (network status 2), for a fresh gateway (discovery,
//     activation, MQTT login) and for the restart of the gateway the fresh
//     round activated, in alternating rounds;
//  2. the resident memory and the heap in use of the activated gateway with
//     N bound sub-devices (default 200), against an 8 MiB heap target.
// The library is one per process, so every round runs in a child: this
// program executed again with "--child", its library log in the work
// directory, its figures on a pipe.
//
//   bench_gw_start [--rounds N] [--subdevs N] [--only start|mem] [--keep]
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "gw_intf.h"
#include "gw_prod.h"
#include "http_test_server.h"
#include "mem_pool.h"
#include "vexo_gw_com_api.h"
#include "vexo_hal.h"
#include "vexo_iot_base_api.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_internal_api.h"
#include "vexo_settings.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double kHeapTarget = 8.0 * 1024 * 1024;
// Limit for each wait on its own, not for the whole child: the two connection waits in child_main
// can take this long one after the other.
constexpr int kStepTimeoutMs = 120000;

// Returns two lower-case digits per random byte, so hex(8) gives 16 characters; a byte 0xa7
// becomes "a7", high half first.
std::string hex(size_t bytes)
{
    static std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned b = rd() & 0xff;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    // The iterators read the stream's buffer directly and leave its state alone, so a file that
    // cannot be opened still shows as failed below, while an empty file succeeds with an empty
    // string.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<bool>(in) || in.eof();
}

// "name=value" lines of a file only this user reads (the keys are secrets).
std::string conf_value(const std::string &text, const std::string &name)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The '=' is part of the comparison, so a name never matches a longer one that starts with
        // it. The first match wins, and a missing name gives an empty string.
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

// /proc/self/status "VmRSS:" in KiB.
long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            // strtol skips the blanks after the label and stops before the unit: "VmRSS:   5120
            // kB" gives 5120. Without such a line the result is -1.
            return strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// ---- the child: one library, one round ----

int wired_ip(nw_ip_s *ip)
{
    snprintf(ip->ip, sizeof(ip->ip), "127.0.0.1");
    snprintf(ip->mask, sizeof(ip->mask), "255.0.0.0");
    snprintf(ip->gw, sizeof(ip->gw), "127.0.0.1");
    return 0;
}

int wired_mac(nw_mac_s *mac)
{
    // A fixed address, so the restarted gateway presents the same MAC as the fresh one before it.
    static const u8 addr[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
    memcpy(mac->mac, addr, sizeof(addr));
    return 0;
}

int wired_internet(bool *status)
{
    *status = true;
    return 0;
}

bool wired_up()
{
    return true;
}

// Written by the callbacks below and polled by child_main; being atomic, they work whichever
// thread the library calls from. The -1 matches no status, so a wait cannot end before the first
// report.
std::atomic<int> nw_status{-1};
std::atomic<bool> activated{false};
std::atomic<int> binds_ok{0};
std::atomic<int> binds_failed{0};
// A plain variable, because it is set before the library starts and before any callback that reads
// it is registered.
Clock::time_point child_t0;
std::atomic<double> activated_ms{-1};

void on_nw_stat(u8 status)
{
    nw_status = status;
}

void on_gw_state(u8 state)
{
    // exchange lets only the first activated report set the time; repeated reports leave it as it
    // is. If none arrives, activated_ms stays -1.
    if (state == GW_STATE_ACTIVATED && !activated.exchange(true)) {
        activated_ms = ms_since(child_t0);
    }
}

void on_bind_result(const char *, i32 result)
{
    (result == 0 ? binds_ok : binds_failed).fetch_add(1);
}

void on_reset(u8) {}

// The condition is tested before the deadline, so one that already holds returns at once, without
// sleeping. Times taken after a wait are therefore late by about the 1 ms sleep plus scheduling.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One snapshot of the process: rss_kib is in KiB, the other three in bytes. arena is what malloc
// holds from the system, so it also includes free space that in_use leaves out.
struct Heap {
    long rss_kib;
    size_t in_use;
    size_t arena;
    size_t mmapped;
};

Heap heap_now()
{
    const struct mallinfo2 mi = mallinfo2();
    // uordblks leaves out blocks that malloc maps separately, so hblkhd is added: 3 MiB in arenas
    // and 1 MiB mapped count as 4 MiB in use.
    return {rss_kib(), mi.uordblks + mi.hblkhd, mi.arena, mi.hblkhd};
}

// The prefix keeps several snapshots apart on one line: "bound" yields bound_rss_kib, bound_heap
// and so on, the names parent_main looks up.
std::string heap_text(const char *name, const Heap &h)
{
    char line[256];
    snprintf(line, sizeof(line), "%s_rss_kib=%ld %s_heap=%zu %s_arena=%zu %s_mmapped=%zu", name, h.rss_kib, name,
             h.in_use, name, h.arena, name, h.mmapped);
    return line;
}

// argv: --child MODE WORKDIR STORAGE SUBDEVS; the figures go to fd 3 as one
// line of "name=value" words.
int child_main(const std::string &mode, const std::string &work, const std::string &storage, int subdevs)
{
    std::string conf;
    if (!read_file(work + "/gw.conf", &conf)) {
        return 2;
    }
    // Handed over by address, like the two callback tables below; static storage keeps them valid
    // for as long as the library's threads run.
    static os_wired_intf_s wired{};
    wired.get_ip = wired_ip;
    wired.get_mac = wired_mac;
    wired.if_connect_internet = wired_internet;
    wired.station_conn = wired_up;
    vexo_os_adapt_reg_intf(INTF_WIRED, &wired);
    std::string pem;
    if (vexo_settings_set("http.discovery_host", conf_value(conf, "discovery").c_str()) != 0 ||
        !read_file(vexo_test::HttpTestServer::pki_path("ca.pem"), &pem) ||
        vexo_settings_set("tls.builtin_ca", pem.c_str()) != 0) {
        return 3;
    }
    const std::string uuid = conf_value(conf, "uuid");
    const std::string auth_key = conf_value(conf, "auth_key");
    const std::string token = conf_value(conf, "token");
    // Taken after the configuration and the CA were read, so this baseline already holds the
    // benchmark's own strings.
    const Heap before_start = heap_now();

    child_t0 = Clock::now();
    if (vexo_iot_init_params(storage.c_str(), nullptr) != 0) {
        return 4;
    }
    static iot_cbs_intf_s cbs{};
    cbs.gw_state_cb = on_gw_state;
    cbs.gw_reset_cb = on_reset;
    static gw_cbs_intf_s gw_cbs{};
    gw_cbs.gw_dev_bind_result_cb = on_bind_result;
    // The structure points into uuid and auth_key, which live in this function until _exit ends
    // the process.
    gw_prod_info_s info = {};
    info.uuid = const_cast<char *>(uuid.c_str());
    info.auth_key = const_cast<char *>(auth_key.c_str());
    if (vexo_iot_set_gw_prod_info(&info) != 0 ||
        vexo_iot_gw_dev_init(&cbs, &gw_cbs, "benchprod001", "1.0.0", nullptr, 0) != 0 ||
        vexo_iot_reg_get_nw_stat_cb_params(on_nw_stat, 1) != 0) {
        return 5;
    }
    // The storage directory decides this: an empty one needs the token to activate, one left by an
    // earlier child does not. The result goes out as "restart", which the parent checks against
    // the round it meant to run.
    const bool was_active = vexo_iot_get_active_stat() == GW_WSM_ACTIVATED;
    if (!was_active && iot_gw_user_token_bind(token.c_str()) != 0) {
        return 6;
    }
    // The monitor reports once a second: the library's own status, read
    // every millisecond, tells when the connection stood.
    if (!wait_for([] { return get_gw_nw_status() == GW_NW_CLOUD; }, kStepTimeoutMs)) {
        return 7;
    }
    const double status_ms = ms_since(child_t0);
    // The second wait is for the callback, so connected_ms is never below status_ms: a connection
    // standing at 412 ms may be reported only at 1003 ms.
    if (!wait_for([] { return nw_status.load() == GW_NW_CLOUD; }, kStepTimeoutMs)) {
        return 7;
    }
    const double connected_ms = ms_since(child_t0);
    // No value contains a blank, so blanks can separate the words for Figures::get.
    std::string out = "restart=" + std::to_string(was_active ? 1 : 0) + " status_ms=" + std::to_string(status_ms) +
                      " connected_ms=" + std::to_string(connected_ms) +
                      " activated_ms=" + std::to_string(activated_ms.load());

    if (mode == "mem") {
        // Let the connection's own work (list sync, version push) settle.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Heap idle = heap_now();
        // The limit is raised before the first bind so that all of them fit; it stays at least 1
        // when no sub-devices are asked for.
        vexo_gw_set_subdev_max_cnt(static_cast<u32>(std::max(subdevs, 1)));
        const gw_attr_s attrs[2] = {{3, "1.0.0"}, {9, "2.0"}};
        const auto t0 = Clock::now();
        // Ids are unique while four product keys are shared in turn: i = 7 gives "sub000000000007"
        // with "subprod03".
        for (int i = 0; i < subdevs; ++i) {
            char id[32];
            snprintf(id, sizeof(id), "sub%012d", i);
            char pk[24];
            snprintf(pk, sizeof(pk), "subprod%02d", i % 4);
            // A zero here means only that the request was accepted; the outcome arrives later
            // through on_bind_result.
            const i32 rc = vexo_iot_gw_bind_dev_attr(static_cast<u8>(i % 4), 0, 0, id, pk, "1.0.0", attrs, 2, 0,
                                                     nullptr);
            if (rc != 0) {
                fprintf(stderr, "bench_gw_start: bind of %s refused: %d\n", id, rc);
                return 8;
            }
        }
        // The bind work binds one device per run and runs again a second later.
        const int bind_timeout_ms = kStepTimeoutMs + subdevs * 3000;
        // Failed binds count as answered too, so one failure does not hold the child until the
        // timeout; the parent then insists that all succeeded. With no sub-devices the wait ends
        // at once.
        if (!wait_for([&] { return binds_ok.load() + binds_failed.load() >= subdevs; }, bind_timeout_ms)) {
            fprintf(stderr, "bench_gw_start: %d of %d binds answered\n", binds_ok.load() + binds_failed.load(),
                    subdevs);
            return 9;
        }
        // Read before the pause below, so the bind time leaves those three seconds out. The pause
        // equals the one before the idle snapshot, which keeps the two comparable.
        const double bind_ms = ms_since(t0);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Heap bound = heap_now();
        // Printed after the last snapshot, so the report cannot add to the figures.
        ShowSysMemPoolInfo();
        out += " subdevs=" + std::to_string(subdevs) + " binds_ok=" + std::to_string(binds_ok.load()) +
               " binds_failed=" + std::to_string(binds_failed.load()) + " bind_ms=" + std::to_string(bind_ms) +
               " subdev_cnt=" + std::to_string(vexo_gw_get_subdev_cnt()) + " " + heap_text("pre", before_start) +
               " " + heap_text("idle", idle) + " " + heap_text("bound", bound);
    }
    out += "\n";
    // _exit does not flush stdio, so text still buffered for the log file would be lost without
    // this.
    fflush(stdout);
    if (write(3, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        return 10;
    }
    // The library has no stop; the process ends with it.
    _exit(0);
}

// ---- the parent: the cloud stand-in and the rounds ----

struct Figures {
    int rc = -1;
    std::string line;
    double get(const std::string &name) const
    {
        // The blank before the name, also put in front of the line, makes only whole words match:
        // "heap" does not find "pre_heap=". A missing name gives -1, and strtod stops at the next
        // blank.
        const std::string key = " " + name + "=";
        const std::string padded = " " + line;
        const size_t at = padded.find(key);
        return at == std::string::npos ? -1 : strtod(padded.c_str() + at + key.size(), nullptr);
    }
};

Figures run_child(const std::string &mode, const std::string &work, const std::string &storage, int subdevs,
                  const std::string &log)
{
    Figures f;
    int fds[2];
    if (pipe(fds) != 0) {
        return f;
    }
    const std::string n = std::to_string(subdevs);
    // Six arguments, the count main requires for the child. They are built before the fork because
    // the child may not allocate between fork and exec.
    const char *argv[] = {"/proc/self/exe", "--child", mode.c_str(), work.c_str(), storage.c_str(), n.c_str(),
                          nullptr};
    // Opened for appending, since the fresh start and the restart of a round share one log.
    FILE *log_file = fopen(log.c_str(), "a");
    if (log_file == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return f;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(fileno(log_file), STDOUT_FILENO) < 0 || dup2(fds[1], 3) < 0) {
            _exit(127);
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    fclose(log_file);
    // The parent must drop its own write end, or the loop below would never see the end of the
    // data.
    close(fds[1]);
    char buf[4096];
    ssize_t got;
    // Reading to the end before waitpid keeps a child from blocking on a full pipe that nobody
    // empties. If the fork failed, the pipe has no writer left and this ends at once.
    while ((got = read(fds[0], buf, sizeof(buf))) > 0) {
        f.line.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    // The pid check keeps a failed fork (-1) from becoming a wait for any child. A signal is
    // reported as the shell does: signal 11 gives 139.
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        f.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    while (!f.line.empty() && f.line.back() == '\n') {
        f.line.pop_back();
    }
    return f;
}

// Takes a copy because it sorts. An even count averages the middle pair, so 10, 20, 30, 50 gives
// 25; no values give -1.
double median(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double> &v)
{
    if (v.empty()) {
        return "-";
    }
    char text[64];
    snprintf(text, sizeof(text), "%.1f..%.1f", *std::min_element(v.begin(), v.end()),
             *std::max_element(v.begin(), v.end()));
    return text;
}

// Returns the first number in the file, the one-minute average, or -1 if it cannot be read.
double load_average()
{
    double load = -1;
    FILE *in = fopen("/proc/loadavg", "r");
    if (in != nullptr) {
        if (fscanf(in, "%lf", &load) != 1) {
            load = -1;
        }
        fclose(in);
    }
    return load;
}

int parent_main(int rounds, int subdevs, const std::string &only, bool keep)
{
    umask(077);  // the keys in gw.conf, the storage directories
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/bench_gw_start.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    const std::string token = "AY" + hex(4) + hex(2);
    cloud_sim::Device gw;
    gw.uuid = "vexo" + hex(8);
    gw.auth_key = hex(16);
    gw.dev_id = "vx" + hex(10);
    gw.sec_key = hex(8);
    gw.local_key = hex(8);
    gw.schema_id = "bench0001";
    gw.schema = R"([{"id":1,"type":"obj","mode":"rw","property":{"type":"bool"}}])";
    // One table shared by the HTTPS side and the cloud's MQTT client. It holds a single gateway
    // for the whole run, so each fresh round activates the same identity from an empty storage
    // directory.
    auto devices = std::make_shared<cloud_sim::DeviceTable>();
    devices->put(gw);

    cloud_sim::CloudSim sim(cloud_sim::Options{}, devices);
    cloud_sim::Broker broker(work);
    const std::string cloud_password = hex(16);
    auto accounts = cloud_sim::Broker::device_accounts(devices->all());
    // The cloud's own client logs in to the same broker, so it needs an account beside the
    // gateway's. Accounts are set before the broker starts.
    accounts.push_back({"cloud_sim", cloud_password});
    broker.set_accounts(accounts);
    if (!sim.ok() || !broker.start()) {
        fprintf(stderr, "bench_gw_start: the cloud stand-in did not start\n%s", broker.log_text().c_str());
        return 1;
    }
    sim.set_mqtt_ports(broker.port(), broker.tls_port());
    cloud_sim::MqttCloud cloud(devices);
    if (!cloud.connect("127.0.0.1", broker.port(), "cloud_sim", cloud_password) || !cloud.wait_ready()) {
        fprintf(stderr, "bench_gw_start: the cloud's MQTT client did not connect\n");
        return 1;
    }
    {
        // The inner block closes the file before the first child reads it; the explicit flush
        // brings out a write error, such as a full disk, while it can still be reported.
        std::ofstream conf(work + "/gw.conf");
        conf << "uuid=" << gw.uuid << "\nauth_key=" << gw.auth_key << "\ntoken=" << token
             << "\ndiscovery=localhost:" << sim.https_port() << "\n";
        if (!conf.flush()) {
            fprintf(stderr, "bench_gw_start: cannot write the gateway's configuration\n");
            return 1;
        }
    }
    printf("bench_gw_start: load average %.2f at start, %u cores; work directory %s\n", load_average(),
           std::thread::hardware_concurrency(), work.c_str());
    int failures = 0;

    if (only.empty() || only == "start") {
        std::vector<double> fresh;
        std::vector<double> fresh_actv;
        std::vector<double> restart;
        std::vector<double> fresh_status;
        std::vector<double> restart_status;
        for (int r = 0; r < rounds; ++r) {
            // A fresh storage directory, then the restart of what it holds.
            const std::string storage = work + "/store" + std::to_string(r) + "/";
            mkdir(storage.c_str(), 0700);
            const std::string log = work + "/library" + std::to_string(r) + ".log";
            for (int again = 0; again < 2; ++again) {
                const Figures f = run_child("start", work, storage, 0, log);
                // Exit code 0 is not enough: the child must also have found the state expected,
                // restart=0 in the first pass and restart=1 in the second. A second start that had
                // to activate again would otherwise distort the restart times.
                const bool ok = f.rc == 0 && f.get("restart") == again;
                printf("  round %d %-7s: %s%s\n", r, again ? "restart" : "fresh", ok ? "" : "FAILED ",
                       f.line.empty() ? ("exit " + std::to_string(f.rc)).c_str() : f.line.c_str());
                // After a failed fresh start the break skips the restart, which would have no
                // activated gateway to bring back. Failed passes add no times.
                if (!ok) {
                    ++failures;
                    break;
                }
                (again ? restart : fresh).push_back(f.get("connected_ms"));
                (again ? restart_status : fresh_status).push_back(f.get("status_ms"));
                if (!again) {
                    fresh_actv.push_back(f.get("activated_ms"));
                }
            }
        }
        // Counts the fresh starts that succeeded, which can be fewer than the rounds asked for.
        printf("start to cloud connected, median of %zu rounds (min..max), in ms:\n", fresh.size());
        printf("  %-45s %-24s %s\n", "", "status 2 (read every ms)", "the host's monitor (1 s)");
        printf("  %-45s %7.1f (%-14s)  %7.1f (%s)\n", "fresh gateway (discovery, activation, MQTT)",
               median(fresh_status), spread(fresh_status).c_str(), median(fresh), spread(fresh).c_str());
        printf("  %-45s %7.1f (%-14s)  %7.1f (%s)\n", "restart of the activated gateway", median(restart_status),
               spread(restart_status).c_str(), median(restart), spread(restart).c_str());
        printf("  fresh gateway: state 3 (activated) after %.1f ms\n", median(fresh_actv));
    }

    if (only.empty() || only == "mem") {
        // A directory of its own, so this part activates a fresh gateway and runs the same with or
        // without the start rounds.
        const std::string storage = work + "/store_mem/";
        mkdir(storage.c_str(), 0700);
        const Figures f = run_child("mem", work, storage, subdevs, work + "/library_mem.log");
        // All binds must have succeeded, or the heap per sub-device would be divided by too many.
        // If the child wrote nothing, get returns -1, which also fails here.
        if (f.rc != 0 || f.get("binds_ok") != subdevs) {
            printf("memory with %d sub-devices: FAILED (exit %d) %s\n", subdevs, f.rc, f.line.c_str());
            ++failures;
        } else {
            const double kib = 1024;
            printf("memory of the activated gateway (%s):\n", f.line.c_str());
            printf("  %-34s %10s %12s\n", "", "RSS KiB", "heap KiB");
            printf("  %-34s %10.0f %12.1f\n", "before the library's start", f.get("pre_rss_kib"),
                   f.get("pre_heap") / kib);
            printf("  %-34s %10.0f %12.1f\n", "connected, no sub-devices", f.get("idle_rss_kib"),
                   f.get("idle_heap") / kib);
            const std::string with = "connected, " + std::to_string(subdevs) + " bound sub-devices";
            printf("  %-34s %10.0f %12.1f\n", with.c_str(), f.get("bound_rss_kib"), f.get("bound_heap") / kib);
            // The growth since the idle snapshot, shared out: 3,000,000 bytes idle and 3,800,000
            // bound with 200 sub-devices give 4000 each. The max avoids a division by zero.
            printf("  %d binds answered in %.0f ms; %.0f bytes of heap per sub-device\n", subdevs,
                   f.get("bind_ms"), (f.get("bound_heap") - f.get("idle_heap")) / std::max(subdevs, 1));
            if (f.get("bound_heap") <= 0) {
                // A sanitizer's allocator leaves the C library's figures empty.
                printf("  heap in use: not measured in this build (use the release build)\n");
            } else {
                // 2 MiB in use prints 0.250 and "met". A missed target is only printed; it does
                // not count as a failure in the exit status.
                printf("  heap in use / 8 MiB target = %.3f (%s)\n", f.get("bound_heap") / kHeapTarget,
                       f.get("bound_heap") < kHeapTarget ? "met" : "MISSED");
            }
            printf("  (the library's fixed-block pools: %s/library_mem.log, with --keep)\n", work.c_str());
        }
    }
    printf("bench_gw_start: load average %.2f at the end\n", load_average());

    // The client leaves before its broker stops, and both are done before the work directory given
    // to the broker is removed.
    cloud.disconnect();
    broker.stop();
    if (!keep) {
        const std::string cmd = "rm -rf '" + work + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "bench_gw_start: %s not removed\n", work.c_str());
        }
    } else {
        printf("kept %s\n", work.c_str());
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Writing to a pipe or socket whose other end has closed then returns an error instead of
    // ending the process. The child passes through here too.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 6 && strcmp(argv[1], "--child") == 0) {
        return child_main(argv[2], argv[3], argv[4], atoi(argv[5]));
    }
    int rounds = 5;
    int subdevs = 200;
    std::string only;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
        } else if (i + 1 < argc && arg == "--rounds") {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--subdevs") {
            subdevs = std::max(0, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--only") {
            only = argv[++i];
        } else {
            fprintf(stderr, "usage: bench_gw_start [--rounds N] [--subdevs N] [--only start|mem] [--keep]\n");
            return 2;
        }
    }
    return parent_main(rounds, subdevs, only, keep);
}
