// The DNS cache over a fake network table: region-first lookups, the
// priority ladder, learned entries, the cloud query hook, the platform
// resolver, and connections to a real loopback peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_net_table.h"
#include "scripted_system.h"
#include "self_exec.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

namespace
{

constexpr const char *kEndpoint = "dns.test.example";
// Ten rows, numbered 0 to 9 in this order. The third number of each address is its region, so an
// expected address shows which region answered: region 2 owns rows 1 to 3, region 4 only row 7,
// and region 0 has none.
constexpr const char *kRegionAddrs =
    "127.0.1.1,127.0.2.1,127.0.2.2,127.0.2.3,127.0.3.1,127.0.3.2,127.0.3.3,127.0.4.1,127.0.5.1,127.0.5.2";

u32 ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// ---- platform output and log capture -------------------------------------

std::mutex g_sys_mu;
// Both lists are filled from callbacks, which the threaded test can trigger from several threads
// at once, so the callbacks and dns_logged take g_sys_mu.
std::vector<std::string> g_output;
std::vector<std::string> g_dns_log;

void capture_output(const char *text)
{
    std::lock_guard<std::mutex> lock(g_sys_mu);
    g_output.emplace_back(text);
}

void capture_log(const char *line)
{
    std::lock_guard<std::mutex> lock(g_sys_mu);
    g_dns_log.emplace_back(line);
}

const os_output_intf_s kCaptureOutput = {capture_output, nullptr, nullptr};

// Searches for a part of a line, so callers need not know what else the log puts around the
// message.
bool dns_logged(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_sys_mu);
    for (const std::string &line : g_dns_log) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---- the gateway core's hooks, as the test wants them --------------------

std::atomic<i32> g_query_result{0};
// In host byte order, and handed out only while g_query_result is 0.
std::atomic<u32> g_query_addr{0};
std::atomic<int> g_query_calls{0};
std::atomic<bool> g_query_nested{false};  // the hook resolves a name itself
std::mutex g_hook_mu;
std::vector<std::pair<i32, i32>> g_saves;

// Stands in for the cloud query. The call is counted before the nested lookup, so a hook that is
// entered again shows up as a count above 1. The address is written only on success, as a failing
// query has none to give.
i32 test_query(const char *, u32 *ipv4)
{
    ++g_query_calls;
    if (g_query_nested.load()) {
        u32 inner = 0;
        (void)unw_gethostbyname("dns-service.example", &inner);
    }
    if (g_query_result.load() == 0) {
        *ipv4 = g_query_addr.load();
    }
    return g_query_result.load();
}

// Records each priority and region pair in order, so a test can check both the values and how
// often the cache saved.
i32 test_save(i32 priority, i32 region)
{
    std::lock_guard<std::mutex> lock(g_hook_mu);
    g_saves.emplace_back(priority, region);
    return 0;
}

// The order matters: the Linux tables go in first and the fakes then replace entries in them, so a
// later vexo_os_intf_init would undo the fakes. Both callers run this before unw_init_dns_cache,
// so the endpoint and its addresses are already set when the cache starts.
void prepare_platform()
{
    vexo_os_intf_init();
    vexo_test::fake_net_install();
    vexo_test::scripted_system_install();
    vexo_os_adapt_reg_intf(INTF_OUTPUT, const_cast<os_output_intf_s *>(&kCaptureOutput));
    vexo_os_output_intf_init();
    ASSERT_EQ(vexo_settings_set("dns.endpoint_host", kEndpoint), 0);
    ASSERT_EQ(vexo_settings_set("dns.region_addrs", kRegionAddrs), 0);
}

// The cache lives as long as the process, so each test starts by putting back what an earlier one
// may have changed: learned entries, priority, region and the hook's behaviour.
class Dns : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        prepare_platform();
        ReleaseLogManage();
        ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture_log), 0);
        // Only the first test in the process gets 0; later ones get -1 because the cache is
        // already running with the hooks of that first call. That is why the hooks are steered
        // through globals and not replaced per test.
        const i32 rc = unw_init_dns_cache(test_query, test_save);
        ASSERT_TRUE(rc == 0 || rc == -1);
        ASSERT_EQ(unw_clear_all_dns_cache(), 0);
        unm_set_dns_cache_priority(DNS_PRIO_REGION);
        unm_set_dns_region(2);
        // The hook fails unless a test asks for an answer, so a lookup that reaches it by mistake
        // does not pass unnoticed.
        g_query_result = -1;
        g_query_calls = 0;
        g_query_nested = false;
        // Cleared last, so that lines and saves caused by the set-up itself do not count in the
        // test.
        g_saves.clear();
        g_output.clear();
        g_dns_log.clear();
    }
    void TearDown() override
    {
        ReleaseLogManage();
        vexo_os_intf_init();  // the Linux tables again
    }
    static void script(std::initializer_list<u32> draws) { vexo_test::script_random(draws); }
};

TEST_F(Dns, OwnRegionServesTheEndpoint)
{
    u32 addr = 0;
    // At this priority a draw is a row number, and a row of another region is thrown away. The
    // third draw is row 2, which is 127.0.2.2.
    script({0, 9, 2});  // rows 0 and 9 are other regions, row 2 is region 2
    ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);
    EXPECT_EQ(addr, ip("127.0.2.2"));
    EXPECT_TRUE(dns_logged("dns idx:2 ip:"));

    const std::set<u32> region2 = {ip("127.0.2.1"), ip("127.0.2.2"), ip("127.0.2.3")};
    std::set<u32> seen;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);
        ASSERT_EQ(region2.count(addr), 1u);
        seen.insert(addr);
    }
    EXPECT_EQ(seen.size(), 3u);  // the probes spread the load

    // Probes that all miss fall back to the first row of the region.
    script({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Row 0 belongs to region 1, so every scripted probe misses, and the answer is row 1, the
    // first of region 2.
    ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);
    EXPECT_EQ(addr, ip("127.0.2.1"));
    EXPECT_TRUE(dns_logged("dns ip:"));
    // A requested name containing the endpoint's host matches its rows.
    ASSERT_EQ(unw_gethostbyname("eu.dns.test.example", &addr), 0);
    EXPECT_EQ(region2.count(addr), 1u);
    // The built-in rows answered everything so far, so neither the hook nor the platform was
    // asked.
    EXPECT_EQ(g_query_calls, 0);
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 0);
}

TEST_F(Dns, OtherRegionPriority)
{
    unm_set_dns_cache_priority(DNS_PRIO_OTHER_REGION);
    u32 addr = 0;
    // Here a draw names a region instead of a row. Both 2s are the own region and are rejected,
    // then 4 leads to that region's single address.
    script({2, 2, 4});  // the own region is drawn again until another comes
    ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);
    EXPECT_EQ(addr, ip("127.0.4.1"));

    // Region 0 has no rows: learned entries, then the platform resolver; the
    // cloud is never asked for its own DNS endpoint.
    vexo_test::fake_net_add_host(kEndpoint, ip("127.0.9.9"));
    script({0});
    ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);
    EXPECT_EQ(addr, ip("127.0.9.9"));
    EXPECT_EQ(g_query_calls, 0);
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 1);
    // Region 0 again yields no row, so the lookup reaches the learned entries, which now hold the
    // platform's answer; the resolver count stays at 1.
    script({0});
    ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);  // now learned
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 1);
    EXPECT_TRUE(dns_logged("use dynamic dns ip:"));
}

TEST_F(Dns, LearnedOnlyPriorityGoesToThePlatformAndStores)
{
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    vexo_test::fake_net_add_host("api.example.com", ip("127.0.0.7"));
    u32 addr = 0;
    ASSERT_EQ(unw_gethostbyname("api.example.com", &addr), 0);
    EXPECT_EQ(addr, ip("127.0.0.7"));
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 1);
    // A learned entry matches when its host contains the requested name.
    ASSERT_EQ(unw_gethostbyname("example.com", &addr), 0);
    // The match runs the other way round from the built-in rows: there the requested name contains
    // the stored host, here the stored "api.example.com" contains the requested "example.com".
    EXPECT_EQ(addr, ip("127.0.0.7"));
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 1);
    // The built-in rows are not used at this priority.
    vexo_test::fake_net_add_host(kEndpoint, ip("127.0.9.9"));
    ASSERT_EQ(unw_gethostbyname(kEndpoint, &addr), 0);
    EXPECT_EQ(addr, ip("127.0.9.9"));
    // The hook is skipped at this priority even for names nothing has been learned about.
    EXPECT_EQ(g_query_calls, 0);
}

TEST_F(Dns, PlatformFailureResetsThePriority)
{
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    u32 addr = 0;
    EXPECT_EQ(unw_gethostbyname("nowhere.example", &addr), OPRT_DNS_RESOLVE_FAILED);
    // One failed platform lookup is enough to leave the learned-only priority, so a test that
    // needs it after a failure must set it again.
    EXPECT_EQ(unm_get_dns_cache_priority(), DNS_PRIO_REGION);
    EXPECT_TRUE(dns_logged("gethostbyname err:"));
}

TEST_F(Dns, QueryHookFailureIsReportedWithoutThePlatform)
{
    u32 addr = 0;
    g_query_result = -1;
    // The caller gets the cache's own error code and not the hook's -1, and the failure does not
    // fall through to the platform.
    EXPECT_EQ(unw_gethostbyname("api.example.com", &addr), -2001);
    EXPECT_EQ(g_query_calls, 1);
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 0);

    g_query_result = 0;
    g_query_addr = ip("127.0.0.8");
    ASSERT_EQ(unw_gethostbyname("api.example.com", &addr), 0);
    EXPECT_EQ(addr, ip("127.0.0.8"));
    ASSERT_EQ(unw_gethostbyname("api.example.com", &addr), 0);  // learned now
    // One failed and one successful query; the third lookup found the learned entry.
    EXPECT_EQ(g_query_calls, 2);
    EXPECT_TRUE(dns_logged("cache dns [api.example.com]<->["));
}

// The hook's own request resolves a name (the DNS service's host under
// another setting, say): that lookup goes to the platform instead of
// calling the hook again, which would recurse until the stack ran out.
TEST_F(Dns, HookResolvingANameItselfIsNotCalledAgain)
{
    g_query_nested = true;
    g_query_result = 0;
    g_query_addr = ip("127.0.0.9");
    u32 addr = 0;
    ASSERT_EQ(unw_gethostbyname("api.example.com", &addr), 0);
    EXPECT_EQ(addr, ip("127.0.0.9"));
    EXPECT_EQ(g_query_calls, 1);
    // This single platform call is the nested lookup; the outer name got its address from the
    // hook.
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 1);
}

TEST_F(Dns, DottedAddressesAreAnsweredAtOnce)
{
    g_query_result = 0;
    // The hook would answer with a different address, so a literal that went through it would be
    // noticed by its value as well as by the count.
    g_query_addr = ip("127.0.0.8");
    u32 addr = 0;
    ASSERT_EQ(unw_gethostbyname("127.0.0.5", &addr), 0);
    EXPECT_EQ(addr, ip("127.0.0.5"));
    EXPECT_EQ(g_query_calls, 0);
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 0);
    // Nothing was stored: all ten learned places are still free.
    for (int i = 0; i < DNS_LEARNED_CNT; ++i) {
        // If the literal had taken a place, the last of these adds would return
        // OPRT_DNS_CACHE_FULL.
        EXPECT_EQ(unw_add_dns_cache(("h" + std::to_string(i)).c_str(), 1), 0);
    }
    // Texts that only look like addresses go the usual way.
    for (const char *text : {"127.0.0", "127.0.0.256", "1.2.3.4.5", "1.2.3.4a", "01234.1.1.1"}) {
        // The loop above filled every learned place, and each successful query stores its text.
        // Clearing first makes each text start from an empty cache, so the hook must be called
        // exactly once.
        unw_clear_all_dns_cache();
        g_query_calls = 0;
        EXPECT_EQ(unw_gethostbyname(text, &addr), 0) << text;
        EXPECT_EQ(g_query_calls, 1) << text;
    }
}

TEST_F(Dns, LearnedCacheFillsUp)
{
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    u32 addr = 0;
    for (int i = 0; i < DNS_LEARNED_CNT; ++i) {
        const std::string host = "host" + std::to_string(i) + ".example";
        vexo_test::fake_net_add_host(host.c_str(), ip("127.0.0.1") + static_cast<u32>(i));
        ASSERT_EQ(unw_gethostbyname(host.c_str(), &addr), 0);
    }
    vexo_test::fake_net_add_host("eleventh.example", ip("127.0.0.99"));
    ASSERT_EQ(unw_gethostbyname("eleventh.example", &addr), 0);  // answered, not stored
    EXPECT_EQ(addr, ip("127.0.0.99"));
    EXPECT_EQ(unw_add_dns_cache("eleventh.example", addr), OPRT_DNS_CACHE_FULL);
    ASSERT_EQ(unw_gethostbyname("eleventh.example", &addr), 0);
    // One call for each stored host and two for the eleventh, which is asked again because it
    // found no free place.
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), DNS_LEARNED_CNT + 2);

    EXPECT_EQ(unw_clear_dns_cache("not.cached"), 0);
    EXPECT_EQ(unw_clear_dns_cache("host3"), 0);  // exact names only
    // Still full, which proves that "host3" removed nothing: clearing needs the whole name,
    // although lookups accept a part of it.
    EXPECT_EQ(unw_add_dns_cache("eleventh.example", addr), OPRT_DNS_CACHE_FULL);
    EXPECT_EQ(unw_clear_dns_cache("host3.example"), 0);
    EXPECT_EQ(unw_add_dns_cache("eleventh.example", addr), 0);
    EXPECT_EQ(unw_clear_all_dns_cache(), 0);
    ASSERT_EQ(unw_gethostbyname("host0.example", &addr), 0);
    // One more than before, since host0 was forgotten and had to be resolved again.
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), DNS_LEARNED_CNT + 3);
}

TEST_F(Dns, ArgumentChecks)
{
    u32 addr = 0;
    EXPECT_EQ(unw_gethostbyname(nullptr, &addr), -1);
    EXPECT_EQ(unw_gethostbyname("a.example", nullptr), -2);
    EXPECT_EQ(unw_add_dns_cache(nullptr, 1), -2);
    EXPECT_EQ(unw_add_dns_cache("a.example", 0), -2);
    EXPECT_EQ(unw_clear_dns_cache(nullptr), -1);
    EXPECT_EQ(unw_init_dns_cache(nullptr, nullptr), -1);  // already initialised

    // The stored host is cut to 127 characters, so a request for those 127 is found. The full 200
    // are longer than the stored text and cannot be contained in it, so that lookup goes on to the
    // platform, which does not know the name.
    const std::string longest(200, 'n');
    ASSERT_EQ(unw_add_dns_cache(longest.c_str(), ip("127.0.0.3")), 0);
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    ASSERT_EQ(unw_gethostbyname(longest.substr(0, 127).c_str(), &addr), 0);  // stored cut to 127
    EXPECT_EQ(addr, ip("127.0.0.3"));
    EXPECT_EQ(unw_gethostbyname(longest.c_str(), &addr), OPRT_DNS_RESOLVE_FAILED);
}

// Lowering the priority raises its number, from 0 to 1 to 2, where it stops. Each real step saves
// the new number with the current region; the third call changes nothing and saves nothing.
TEST_F(Dns, PriorityLadderCallsTheSaveHookWhenRaised)
{
    unm_lower_dns_cache_priority();
    EXPECT_EQ(unm_get_dns_cache_priority(), 1);
    unm_lower_dns_cache_priority();
    EXPECT_EQ(unm_get_dns_cache_priority(), 2);
    unm_lower_dns_cache_priority();
    EXPECT_EQ(unm_get_dns_cache_priority(), 2);
    EXPECT_EQ(g_saves, (std::vector<std::pair<i32, i32>>{{1, 2}, {2, 2}}));
    EXPECT_TRUE(dns_logged("lower_dns_cache_priority:2"));

    unm_reset_dns_cache_priority();
    EXPECT_EQ(unm_get_dns_cache_priority(), 0);
    // The setter takes a number beyond the ladder as it is, and unm_lower_dns_cache_priority then
    // neither changes nor saves it.
    EXPECT_EQ(unm_set_dns_cache_priority(7), 0);
    unm_lower_dns_cache_priority();  // above 2 stays where it is
    EXPECT_EQ(unm_get_dns_cache_priority(), 7);
    // Still the two saves from the steps above: setting and resetting do not call the hook.
    EXPECT_EQ(g_saves.size(), 2u);
}

// A listening socket on loopback that the connections reach.
class Peer
{
   public:
    Peer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        // The backlog lets a connection complete before accept is called, so a test can connect
        // and accept in turn on one thread.
        EXPECT_EQ(listen(fd_, 4), 0);
        socklen_t len = sizeof(sa);
        // The port was left 0 for the system to choose a free one, so it has to be read back after
        // bind.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Peer() { close(fd_); }
    u16 port() const { return port_; }
    // Blocks until a connection is there, so call it only after a connect has succeeded.
    bool accept_one()
    {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) {
            return false;
        }
        close(c);
        return true;
    }

   private:
    int fd_ = -1;
    u16 port_ = 0;
};

TEST_F(Dns, ConnectsToALiteralAddress)
{
    Peer peer;
    i32 fd = 0;
    ASSERT_EQ(unw_connect_to_domain(&fd, "127.0.0.1", peer.port(), 0, 2000), 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peer.accept_one());
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 0);
    // The whole list is compared, so exactly one line may be printed for the connection.
    EXPECT_EQ(g_output,
              (std::vector<std::string>{"Connecting .. 127.0.0.1:" + std::to_string(peer.port()) + "\n"}));
    vexo_hal_net_close(fd);
}

TEST_F(Dns, ConnectsByNameAndForgetsTheHostWhenRefused)
{
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    vexo_test::fake_net_add_host("Peer.Example", ip("127.0.0.1"));
    u16 closed_port = 0;
    {
        // The inner scope closes the listening socket at its end, which leaves a port that refuses
        // connections. The name has been learned by then, so the refused attempt below uses the
        // cached address.
        Peer peer;
        i32 fd = 0;
        ASSERT_EQ(unw_connect_to_domain(&fd, "Peer.Example", peer.port(), 0, 2000), 0);
        EXPECT_TRUE(peer.accept_one());
        vexo_hal_net_close(fd);
        closed_port = peer.port();
    }
    const int open_before = vexo_test::fake_net_open_sockets();
    i32 fd = 0;
    EXPECT_EQ(unw_connect_to_domain(&fd, "Peer.Example", closed_port, 0, 2000), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(vexo_test::fake_net_open_sockets(), open_before);  // the socket was closed
    EXPECT_TRUE(dns_logged("tcp connect failed Peer.Example:" + std::to_string(closed_port)));
    // The learned entry went with the failure: the next resolution asks again.
    u32 addr = 0;
    ASSERT_EQ(unw_gethostbyname("Peer.Example", &addr), 0);
    // One call for the first connection and one for this lookup. The refused attempt needed none.
    EXPECT_EQ(vexo_test::fake_net_resolver_calls(), 2);
}

TEST_F(Dns, SocketFailuresRetryASecondApart)
{
    vexo_test::fake_net_fail_sockets(true);
    i32 fd = 0;
    // The fourth argument counts retries after the first attempt, so 2 means three socket calls.
    EXPECT_EQ(unw_connect_to_domain(&fd, "127.0.0.1", 1, 2, 2000), -1);
    vexo_test::fake_net_fail_sockets(false);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(vexo_test::fake_net_socket_calls(), 3);
    // The pause follows every failed attempt, the last one included, which makes three pauses and
    // not two.
    EXPECT_EQ(vexo_test::recorded_sleeps(), (std::vector<u32>{1000, 1000, 1000}));
    EXPECT_TRUE(dns_logged("create socket fail"));
    EXPECT_TRUE(dns_logged("Socket creation for 127.0.0.1:1 fail"));
    // The "Connecting" line is printed only once there is a socket to connect with.
    EXPECT_TRUE(g_output.empty());

    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    EXPECT_EQ(unw_connect_to_domain(&fd, "unknown.example", 1, 0, 2000), -1);  // no address
    // Without an address no socket is requested, so the count stays at the three from above.
    EXPECT_EQ(vexo_test::fake_net_socket_calls(), 3);
    EXPECT_TRUE(dns_logged("Socket creation for unknown.example:1 fail"));
    EXPECT_EQ(unw_connect_to_domain(nullptr, "127.0.0.1", 1, 0, 0), -1);
}

TEST_F(Dns, ConcurrentResolutionsAndChanges)
{
    // Lookups, removals, priority and region changes run against each other here. Each resolving
    // thread has its own host and address, so an entry mixed up between threads shows as a wrong
    // address.
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    for (int i = 0; i < 4; ++i) {
        vexo_test::fake_net_add_host(("t" + std::to_string(i) + ".example").c_str(), ip("127.0.0.1") + i);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string host = "t" + std::to_string(t) + ".example";
            for (int i = 0; i < 300; ++i) {
                u32 addr = 0;
                // A fatal assertion inside a thread leaves only this lambda; the other threads run
                // on and are still joined.
                ASSERT_EQ(unw_gethostbyname(host.c_str(), &addr), 0);
                ASSERT_EQ(addr, ip("127.0.0.1") + static_cast<u32>(t));
                // Happens at i = 0, 50 and so on up to 250, so each thread forgets its host six
                // times and learns it anew while the others read the cache.
                if (i % 50 == 0) {
                    unw_clear_dns_cache(host.c_str());
                }
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 300; ++i) {
            unm_lower_dns_cache_priority();
            unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
            // Runs through regions 0 to 5, including 0, which has no rows.
            unm_set_dns_region(i % 6);
        }
    });
    for (std::thread &th : threads) {
        th.join();
    }
}

// A cache started without hooks, in a process of its own (the cache is
// initialised once per process): the platform resolver answers, and raising
// the priority calls nothing. Returns the number of the first failed check.
int resolve_without_hooks()
{
    prepare_platform();
    // Must be 0 here: -1 would mean that the cache was already running, possibly with hooks.
    if (unw_init_dns_cache(nullptr, nullptr) != 0) {
        return 1;
    }
    vexo_test::fake_net_add_host("api.example.com", ip("127.0.0.4"));
    unm_set_dns_region(2);
    u32 addr = 0;
    if (unw_gethostbyname("api.example.com", &addr) != 0 || addr != ip("127.0.0.4")) {
        return 2;
    }
    if (vexo_test::fake_net_resolver_calls() != 1) {
        return 3;
    }
    // The step from 0 to 1 is one that saves, so it would call the save hook if there were one;
    // the priority must still change.
    unm_lower_dns_cache_priority();
    return unm_get_dns_cache_priority() == 1 ? 0 : 4;
}

TEST(DnsWithoutHooks, NoQueryHookMeansThePlatformResolver)
{
    if (!vexo_test::can_exec_self()) {
        GTEST_SKIP() << vexo_test::kNoSelfExec;
    }
    // A forked child would inherit the cache that the tests above initialised with hooks, and
    // starting it again would return -1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork
    // The exit code is the number of the failed check, so a failure report tells which step went
    // wrong.
    EXPECT_EXIT(exit(resolve_without_hooks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
