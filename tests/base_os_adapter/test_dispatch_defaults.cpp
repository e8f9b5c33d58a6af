// Every dispatch function gives its documented default, and calls nothing,
// when its kind has no table or the table leaves the slot empty.
#include <gtest/gtest.h>

#include "platform_tables.h"
#include "vexo_hal.h"

namespace {

using vexo_test::install_table;
using vexo_test::restore_table;

// Runs one list of small checks twice, first with no table under each kind and then with tables
// whose slots are null. Each check calls one dispatch function with preset arguments and says
// whether the default came back and, where it looks, whether the outputs kept their presets. The
// fixture changes the registration for every kind before the list runs and restores it afterwards,
// because the registration outlives a single test.
constexpr i32 kNS = -256;
// Conversion to unsigned wraps modulo 2^32, so -256 becomes 0xFFFFFF00, or 4294967040. Functions
// that return u32, such as get_tickratems, give their default in this form.
constexpr u32 kNSu = static_cast<u32>(kNS);
// The default of net_str2addr and net_addr. It differs from kNSu, as -256 is not what these two
// return.
constexpr u32 kAllOnes = 0xFFFFFFFFu;

// Arguments that must never be touched: a slot that ran would write or free
// them and the sanitizers would say so.
int g_cell;
// Also the preset for handle outputs: a check that still finds h == g_ptr after the call knows
// that nothing was stored there. Null would not do, since a function that cleared its output would
// then go unnoticed.
void *g_ptr = &g_cell;
// Gives thread_create a real function to run, so a refusal cannot be put down to a null body.
void entry(void *) {}

// One row of the list. holds returns true when the default was seen, and name only completes the
// failure message. The lambdas capture nothing, so they convert to plain function pointers and the
// whole list can be constexpr.
struct Case {
    const char *name;
    bool (*holds)();
};

// Presets are chosen to expose a write: net_get_socket_ip starts a at 7 and wants -256 with a
// still 7, and net_fd_zero wants its 1 to survive. net_fd_isset is given a set with bit 3 on and
// must still answer 0. The default is not -256 everywhere: pointers come back null, the restart
// reasons are 255, feof is 0 and wifi_rf_calibrated is true. get_systemtickcount widens -256 to
// i64 before the cast, so it expects 0xFFFFFFFFFFFFFF00 and not the 32-bit 0xFFFFFF00.
constexpr Case kCases[] = {
    // kind 0
    {"system_malloc", [] { return vexo_hal_system_malloc(8) == nullptr; }},
    {"system_free", [] { vexo_hal_system_free(g_ptr); return true; }},
    // kind 1
    {"mutex_create_init", [] { mutex_handle h = g_ptr; return vexo_hal_mutex_create_init(&h) == kNS && h == g_ptr; }},
    {"mutex_lock", [] { return vexo_hal_mutex_lock(g_ptr) == kNS; }},
    {"mutex_unlock", [] { return vexo_hal_mutex_unlock(g_ptr) == kNS; }},
    {"mutex_release", [] { return vexo_hal_mutex_release(g_ptr) == kNS; }},
    // kind 2
    {"semaphore_create_init", [] { sem_handle h = g_ptr; return vexo_hal_semaphore_create_init(&h, 0, 1) == kNS && h == g_ptr; }},
    {"semaphore_wait", [] { return vexo_hal_semaphore_wait(g_ptr) == kNS; }},
    {"semaphore_waittimeout", [] { return vexo_hal_semaphore_waittimeout(g_ptr, 10) == kNS; }},
    {"semaphore_post", [] { return vexo_hal_semaphore_post(g_ptr) == kNS; }},
    {"semaphore_release", [] { return vexo_hal_semaphore_release(g_ptr) == kNS; }},
    // kind 3
    {"thread_create", [] { os_thread_handle h = g_ptr; return vexo_hal_thread_create(&h, "t", 4096, 3, entry, nullptr) == kNS && h == g_ptr; }},
    {"thread_release", [] { return vexo_hal_thread_release(g_ptr) == kNS; }},
    {"thread_is_self", [] { u32 c = 7; return vexo_hal_thread_is_self(g_ptr, &c) == kNS && c == 7; }},
    {"thread_set_self_name", [] { return vexo_hal_thread_set_self_name("x") == kNS; }},
    // kind 4
    {"fs_mkdir", [] { return vexo_hal_fs_mkdir("/nonexistent/x") == kNS; }},
    {"fs_remove", [] { return vexo_hal_fs_remove("/nonexistent/x") == kNS; }},
    {"fs_mode", [] { u32 m = 7; return vexo_hal_fs_mode("/", &m) == kNS && m == 7; }},
    {"fs_is_exist", [] { bool e = false; return vexo_hal_fs_is_exist("/", &e) == kNS && !e; }},
    {"fs_rename", [] { return vexo_hal_fs_rename("/a", "/b") == kNS; }},
    {"dir_open", [] { dir_handle d = g_ptr; return vexo_hal_dir_open("/", &d) == kNS && d == g_ptr; }},
    {"dir_close", [] { return vexo_hal_dir_close(g_ptr) == kNS; }},
    {"dir_read", [] { dir_entry e = g_ptr; return vexo_hal_dir_read(g_ptr, &e) == kNS && e == g_ptr; }},
    {"dir_name", [] { const char *n = nullptr; return vexo_hal_dir_name(g_ptr, &n) == kNS && n == nullptr; }},
    {"dir_is_directory", [] { bool b = false; return vexo_hal_dir_is_directory(g_ptr, &b) == kNS; }},
    {"dir_is_regular", [] { bool b = false; return vexo_hal_dir_is_regular(g_ptr, &b) == kNS; }},
    {"fopen", [] { return vexo_hal_fopen("/", "r") == nullptr; }},
    {"fclose", [] { return vexo_hal_fclose(g_ptr) == kNS; }},
    {"fread", [] { char b[4]; return vexo_hal_fread(b, 4, g_ptr) == kNS; }},
    {"fwrite", [] { return vexo_hal_fwrite("abc", 3, g_ptr) == kNS; }},
    {"fsync", [] { return vexo_hal_fsync(g_ptr) == kNS; }},
    {"fgets", [] { char b[4]; return vexo_hal_fgets(b, 4, g_ptr) == nullptr; }},
    {"feof", [] { return vexo_hal_feof(g_ptr) == 0; }},
    {"fseek", [] { return vexo_hal_fseek(g_ptr, 0, 0) == kNS; }},
    {"ftell", [] { return vexo_hal_ftell(g_ptr) == i64{kNS}; }},
    // kind 5
    {"net_get_errno", [] { return vexo_hal_net_get_errno() == kNS; }},
    {"net_fd_set", [] { unw_fd_set_s s{}; return vexo_hal_net_fd_set(3, &s) == kNS && s.fds_bits[0] == 0; }},
    {"net_fd_clear", [] { unw_fd_set_s s{}; return vexo_hal_net_fd_clear(3, &s) == kNS; }},
    {"net_fd_isset", [] { unw_fd_set_s s{}; s.fds_bits[0] = ~0u; return vexo_hal_net_fd_isset(3, &s) == 0; }},
    {"net_fd_zero", [] { unw_fd_set_s s{}; s.fds_bits[0] = 1; return vexo_hal_net_fd_zero(&s) == kNS && s.fds_bits[0] == 1; }},
    {"net_select", [] { return vexo_hal_net_select(1, nullptr, nullptr, nullptr, 1) == kNS; }},
    {"net_get_nonblock", [] { return vexo_hal_net_get_nonblock(0) == kNS; }},
    {"net_set_block", [] { return vexo_hal_net_set_block(0, true) == kNS; }},
    {"net_close", [] { return vexo_hal_net_close(-1) == kNS; }},
    {"net_shutdown", [] { return vexo_hal_net_shutdown(-1, 2) == kNS; }},
    {"net_socket_create", [] { return vexo_hal_net_socket_create(PROTOCOL_TCP) == kNS; }},
    {"net_connect", [] { return vexo_hal_net_connect(-1, 0x7F000001, 1) == kNS; }},
    {"net_connect_raw", [] { return vexo_hal_net_connect_raw(-1, g_ptr, 16) == kNS; }},
    {"net_bind", [] { return vexo_hal_net_bind(-1, 0, 1) == kNS; }},
    {"net_listen", [] { return vexo_hal_net_listen(-1, 1) == kNS; }},
    {"net_send", [] { return vexo_hal_net_send(-1, "a", 1) == kNS; }},
    {"net_send_to", [] { return vexo_hal_net_send_to(-1, "a", 1, 0x7F000001, 1) == kNS; }},
    {"net_recv", [] { char b[1]; return vexo_hal_net_recv(-1, b, 1) == kNS; }},
    {"net_recvfrom", [] { char b[1]; return vexo_hal_net_recvfrom(-1, b, 1, nullptr, nullptr) == kNS; }},
    {"net_set_timeout", [] { return vexo_hal_net_set_timeout(-1, 10, TRANS_RECV) == kNS; }},
    {"net_set_bufsize", [] { return vexo_hal_net_set_bufsize(-1, 1024, TRANS_SEND) == kNS; }},
    {"net_set_reuse", [] { return vexo_hal_net_set_reuse(-1) == kNS; }},
    {"net_disable_nagle", [] { return vexo_hal_net_disable_nagle(-1) == kNS; }},
    {"net_set_boardcast", [] { return vexo_hal_net_set_boardcast(-1) == kNS; }},
    {"net_gethostbyname", [] { unw_ip_addr a = 7; return vexo_hal_net_gethostbyname("localhost", &a) == kNS && a == 7; }},
    {"net_accept", [] { return vexo_hal_net_accept(-1, nullptr, nullptr) == kNS; }},
    {"net_recv_nd_size", [] { char b[4]; return vexo_hal_net_recv_nd_size(-1, b, 4, 4) == kNS; }},
    {"net_str2addr", [] { return vexo_hal_net_str2addr("1.2.3.4") == kAllOnes; }},
    {"net_addr2str", [] { return vexo_hal_net_addr2str(0x01020304) == nullptr; }},
    {"net_set_keepalive", [] { return vexo_hal_net_set_keepalive(-1, true, 1, 1, 1) == kNS; }},
    {"net_socket_bind", [] { return vexo_hal_net_socket_bind(-1, "127.0.0.1") == kNS; }},
    {"net_set_cloexec", [] { return vexo_hal_net_set_cloexec(-1) == kNS; }},
    {"net_get_socket_ip", [] { unw_ip_addr a = 7; return vexo_hal_net_get_socket_ip(-1, &a) == kNS && a == 7; }},
    {"net_addr", [] { return vexo_hal_net_addr("1.2.3.4") == kAllOnes; }},
    // kind 6
    {"output_log", [] { vexo_hal_output_log("must not appear\n"); return true; }},
    {"log_close", [] { return vexo_hal_log_close() == kNS; }},
    {"log_open", [] { return vexo_hal_log_open() == kNS; }},
    // kind 7
    {"get_systemtickcount", [] { return vexo_hal_get_systemtickcount() == static_cast<u64>(i64{kNS}); }},
    {"get_tickratems", [] { return vexo_hal_get_tickratems() == kNSu; }},
    {"system_sleep", [] { vexo_hal_system_sleep(60000); return true; }},
    {"system_reset", [] { vexo_hal_system_reset(); return true; }},
    {"watchdog_init_start", [] { return vexo_hal_watchdog_init_start(30) == kNSu; }},
    {"watchdog_refresh", [] { vexo_hal_watchdog_refresh(); return true; }},
    {"watchdog_stop", [] { vexo_hal_watchdog_stop(); return true; }},
    {"system_getheapsize", [] { return vexo_hal_system_getheapsize() == kNS; }},
    {"system_get_rst_info", [] { return vexo_hal_system_get_rst_info() == 255; }},
    {"system_get_rst_ext_info", [] { char *t = nullptr; return vexo_hal_system_get_rst_ext_info(&t) == 255 && t == nullptr; }},
    {"get_random_data", [] { return vexo_hal_get_random_data(10) == kNSu; }},
    {"set_cpu_lp_mode", [] { return vexo_hal_set_cpu_lp_mode(true, 0) == kNS; }},
    // kind 10
    {"wifi_all_ap_scan", [] { wifi_ap_info_s *a = nullptr; u32 n = 7; return vexo_hal_wifi_all_ap_scan(&a, &n) == kNS && n == 7; }},
    {"wifi_assign_ap_scan", [] { wifi_ap_info_s *a = nullptr; return vexo_hal_wifi_assign_ap_scan("x", &a) == kNS && a == nullptr; }},
    {"wifi_release_ap", [] { return vexo_hal_wifi_release_ap(static_cast<wifi_ap_info_s *>(g_ptr)) == kNS; }},
    {"wifi_set_cur_channel", [] { return vexo_hal_wifi_set_cur_channel(6) == kNS; }},
    {"wifi_get_cur_channel", [] { u8 c = 0; return vexo_hal_wifi_get_cur_channel(&c) == kNS; }},
    {"wifi_sniffer_set", [] { return vexo_hal_wifi_sniffer_set(true, nullptr) == kNS; }},
    {"wifi_get_ip", [] { nw_ip_s ip{}; return vexo_hal_wifi_get_ip(WF_STATION, &ip) == kNS; }},
    {"wifi_set_mac", [] { nw_mac_s m{}; return vexo_hal_wifi_set_mac(WF_STATION, &m) == kNS; }},
    {"wifi_get_mac", [] { nw_mac_s m{}; return vexo_hal_wifi_get_mac(WF_AP, &m) == kNS; }},
    {"wifi_set_work_mode", [] { return vexo_hal_wifi_set_work_mode(WWM_SNIFFER) == kNS; }},
    {"wifi_get_work_mode", [] { wifi_work_mode_e m = 9; return vexo_hal_wifi_get_work_mode(&m) == kNS && m == 9; }},
    {"wifi_ap_start", [] { wifi_ap_cfg_s c{}; return vexo_hal_wifi_ap_start(&c) == kNS; }},
    {"wifi_ap_stop", [] { return vexo_hal_wifi_ap_stop() == kNS; }},
    {"wifi_get_connected_ap_info_v2", [] { void *p = g_ptr; return vexo_hal_wifi_get_connected_ap_info_v2(&p) == kNS; }},
    {"fast_station_connect_v2", [] { return vexo_hal_fast_station_connect_v2(g_ptr) == kNS; }},
    {"wifi_station_connect", [] { return vexo_hal_wifi_station_connect("s", "p") == kNS; }},
    {"wifi_station_disconnect", [] { return vexo_hal_wifi_station_disconnect() == kNS; }},
    {"wifi_station_get_conn_ap_rssi", [] { s8 r = 0; return vexo_hal_wifi_station_get_conn_ap_rssi(&r) == kNS; }},
    {"wifi_get_bssid", [] { u8 b[6] = {}; return vexo_hal_wifi_get_bssid(b) == kNS; }},
    {"wifi_station_get_status", [] { wifi_station_stat_e s = 9; return vexo_hal_wifi_station_get_status(&s) == kNS && s == 9; }},
    {"wifi_set_country_code", [] { return vexo_hal_wifi_set_country_code(1) == kNS; }},
    {"wifi_send_mgnt", [] { u8 f[4] = {}; return vexo_hal_wifi_send_mgnt(f, 4) == kNS; }},
    {"wifi_register_recv_mgnt_callback", [] { return vexo_hal_wifi_register_recv_mgnt_callback(true, nullptr) == kNS; }},
    {"set_wifi_lp_mode", [] { return vexo_hal_set_wifi_lp_mode(true, 1) == kNS; }},
    {"wifi_rf_calibrated", [] { return vexo_hal_wifi_rf_calibrated(); }},
    // kind 12
    {"flash_read", [] { u8 b[4]; return vexo_hal_flash_read(0, b, 4) == kNS; }},
    {"flash_write", [] { u8 b[4] = {}; return vexo_hal_flash_write(0, b, 4) == kNS; }},
    {"flash_erase", [] { return vexo_hal_flash_erase(0, 4096) == kNS; }},
    {"storage_get_desc", [] { return vexo_hal_storage_get_desc() == nullptr; }},
    {"uf_get_desc", [] { return vexo_hal_uf_get_desc() == nullptr; }},
    // kind 13
    {"ota_start_inform", [] { return vexo_hal_ota_start_inform(100) == kNS; }},
    {"ota_data_process", [] { u32 r = 7; u8 d[4] = {}; return vexo_hal_ota_data_process(4, 0, d, 4, &r, nullptr) == kNS && r == 7; }},
    {"ota_end_inform", [] { return vexo_hal_ota_end_inform(true) == kNS; }},
    // kind 14
    {"wired_get_ip", [] { nw_ip_s ip{}; return vexo_hal_wired_get_ip(&ip) == kNS; }},
    {"wired_get_mac", [] { nw_mac_s m{}; return vexo_hal_wired_get_mac(&m) == kNS; }},
    {"wired_set_mac", [] { nw_mac_s m{}; return vexo_hal_wired_set_mac(&m) == kNS; }},
    {"wired_wifi_set_station_connect", [] { return vexo_hal_wired_wifi_set_station_connect("s", "p") == kNS; }},
    {"wired_wifi_station_get_conn_ap_rssi", [] { s8 r = 0; return vexo_hal_wired_wifi_station_get_conn_ap_rssi(&r) == kNS; }},
    {"wired_get_nw_stat", [] { u32 s = 0; return vexo_hal_wired_get_nw_stat(&s) == kNS; }},
    {"wired_if_connect_internet", [] { bool b = false; return vexo_hal_wired_if_connect_internet(&b) == kNS; }},
    {"wired_wifi_need_cfg", [] { return !vexo_hal_wired_wifi_need_cfg(); }},
    {"wired_station_conn", [] { return !vexo_hal_wired_station_conn(); }},
};

// One dispatch function per slot of the twelve tables.
static_assert(std::size(kCases) == 2 + 4 + 5 + 4 + 20 + 34 + 3 + 12 + 25 + 5 + 3 + 9);

// The two points at which a lookup can come up empty: no table under the kind, or a table whose
// slot is null. Both must end in the same default.
enum class Missing { Table, Slot };

// The empty braces value-initialise these tables, so their function pointers are null, and a slot
// added to one of the structs later starts out null too. Being at namespace scope they have static
// storage, which lets kEmptyTables hold their addresses as constants and keeps them valid while
// they are registered.
constexpr os_memory_intf_s kNoMemory{};
constexpr os_mutex_intf_s kNoMutex{};
constexpr os_semaphore_intf_s kNoSemaphore{};
constexpr os_thread_intf_s kNoThread{};
constexpr os_fs_intf_s kNoFs{};
constexpr os_network_intf_s kNoNetwork{};
constexpr os_output_intf_s kNoOutput{};
constexpr os_system_intf_s kNoSystem{};
constexpr os_wifi_intf_s kNoWifi{};
constexpr os_storage_intf_s kNoStorage{};
constexpr os_ota_intf_s kNoOta{};
constexpr os_wired_intf_s kNoWired{};

// Indexed by kind, so the position carries the meaning: kNoWifi must stay at 10, kNoStorage at 12
// and kNoWired at 14, with null at 8, 9 and 11. The elements are untyped pointers, so the compiler
// would not notice two tables that changed places. Should INTF_MAX grow, the added entries are
// null until a table is listed for them.
constexpr const void *kEmptyTables[INTF_MAX] = {
    &kNoMemory, &kNoMutex, &kNoSemaphore, &kNoThread, &kNoFs,      &kNoNetwork, &kNoOutput, &kNoSystem,
    nullptr,    nullptr,   &kNoWifi,      nullptr,    &kNoStorage, &kNoOta,     &kNoWired,
};

// The parameter only decides what SetUp registers; the test body is the same for both values.
class DispatchDefaults : public ::testing::TestWithParam<Missing> {
protected:
    void SetUp() override
    {
        // Covers kinds 8, 9 and 11 as well, which get null in both runs, so no kind keeps the
        // table it had before.
        for (u32 kind = 0; kind < INTF_MAX; ++kind) {
            // For kind 1 this passes null under Missing::Table and &kNoMutex under Missing::Slot.
            install_table(kind, GetParam() == Missing::Table ? nullptr : kEmptyTables[kind]);
        }
    }
    // GoogleTest calls this after a failed test as well, so later tests in the same process get
    // their tables back either way.
    void TearDown() override
    {
        for (u32 kind = 0; kind < INTF_MAX; ++kind) {
            restore_table(kind);
        }
    }
};

TEST_P(DispatchDefaults, EveryFunctionGivesItsDefault)
{
    // One capture spans the whole list, so the comparison at the end speaks for every row.
    // GoogleTest allows a single stdout capture at a time, so each start needs its matching
    // GetCapturedStdout.
    testing::internal::CaptureStdout();
    // Rows for void functions return true whatever happens, so their proof is indirect: output_log
    // would leave its text in the capture, and a system_sleep that ran would hold the test for a
    // minute.
    for (const Case &c : kCases) {
        // EXPECT and not ASSERT, so that one run reports every wrong default and the loop still
        // reaches the line that ends the capture.
        EXPECT_TRUE(c.holds()) << "vexo_hal_" << c.name;
    }
    // GoogleTest prints failures to stdout as they happen, so a row that failed above ends up in
    // the captured text and makes this comparison fail too. Look at the row messages first.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The lambda supplies the last part of the test name, as in
// Registry/DispatchDefaults.EveryFunctionGivesItsDefault/NoTable. GoogleTest needs these suffixes
// to be unique and built from letters, digits and underscores, and a filter can use them to run
// one of the two states alone.
INSTANTIATE_TEST_SUITE_P(Registry, DispatchDefaults, ::testing::Values(Missing::Table, Missing::Slot),
                         [](const auto &info) { return info.param == Missing::Table ? "NoTable" : "EmptySlots"; });

}  // namespace
