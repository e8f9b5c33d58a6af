// The DNS cache. The cache lock guards the entries, the priority and the
// region; it is released before the query hook, the platform resolver and
// every log line of a resolution, so a slow cloud query never blocks other
// resolutions. Only the save hook runs with the lock held.
//
// Matching differs by source on purpose: a built-in row matches when the
// requested name contains the row's host, a learned entry when its host
// contains the requested name.
#include "uni_dns_cache.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "settings.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// The region of each built-in row by position, matched with the address list in the settings.
// Region 1 has one address, regions 2 and 3 have three each, region 4 one and region 5 two.
// Reordering either side alone would assign addresses to the wrong region.
constexpr i32 kStaticRegions[DNS_STATIC_CNT] = {1, 2, 2, 2, 3, 3, 3, 4, 5, 5};
constexpr u32 kRegionIds = 6;  // 0-5; region 0 has no built-in rows
constexpr u32 kProbes = 10;
constexpr u32 kSocketRetryMs = 1000;
constexpr size_t kMaxAddrText = 15;  // 255.255.255.255

// An entry with an empty host is a free slot. The hooks are set during initialisation and read
// later without the lock; priority and region are also read without it, through load_word.
struct dns_mgr_s {
    mutex_handle mutex;  // NULL until initialised
    i32 dns_cache_priority;
    i32 region;
    dns_entry_s static_entries[DNS_STATIC_CNT];
    dns_entry_s learned[DNS_LEARNED_CNT];
    dns_query_cb query;
    dns_save_cb save;
};

dns_mgr_s s_dns_mgr{};

// The acquire load pairs with the release store in unw_init_dns_cache: a thread that sees the
// handle also sees the built-in rows and hooks written before it.
mutex_handle cache_lock()
{
    return __atomic_load_n(&s_dns_mgr.mutex, __ATOMIC_ACQUIRE);
}
bool initialised()
{
    return cache_lock() != nullptr;
}
// Relaxed order is enough because no other data is published through these words. The atomic
// access lets readers skip the lock while a writer holds it.
i32 load_word(const i32 *word)
{
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
void store_word(i32 *word, i32 value)
{
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// A host too long for the field is cut and still terminated. The caller holds the lock, or runs
// before the cache is published.
void set_entry(dns_entry_s *entry, i32 region, const char *host, u32 ipv4)
{
    entry->region = region;
    snprintf(entry->host, sizeof(entry->host), "%s", host);
    entry->ipv4 = ipv4;
}

// Four decimal groups 0-255 joined by dots and nothing else.
bool is_dotted_ipv4(std::string_view text)
{
    int groups = 0;
    size_t pos = 0;
    while (groups < 4) {
        u32 value = 0;
        size_t digits = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit then fails as a
        // missing dot or as trailing text.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            value = value * 10 + static_cast<u32>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        ++groups;
        if (groups < 4) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
    }
    // Rejects anything after the fourth group, as in "1.2.3.4.5".
    return pos == text.size();
}

// Fills the built-in rows from the settings: one endpoint host and ten
// addresses in region order.
void load_static_rows()
{
    const char *host = vexo::settings::str(vexo::settings::Key::DnsEndpointHost);
    std::string_view addrs = vexo::settings::str(vexo::settings::Key::DnsRegionAddrs);
    for (size_t i = 0; i < DNS_STATIC_CNT && !addrs.empty(); ++i) {
        const size_t comma = addrs.find(',');
        const std::string_view addr = addrs.substr(0, comma);
        addrs = comma == std::string_view::npos ? std::string_view() : addrs.substr(comma + 1);
        // A skipped item still uses up its row, so the addresses after it keep their regions: in a
        // list with an empty second item, the third still goes to row 2, region 2. Skipped rows
        // stay empty and never match.
        if (addr.empty() || addr.size() > kMaxAddrText || *host == '\0') {
            continue;
        }
        // The view is not terminated at the comma, so the address is copied out. The length test
        // above leaves at least one zero byte at the end.
        char text[kMaxAddrText + 1] = {};
        addr.copy(text, addr.size());
        set_entry(&s_dns_mgr.static_entries[i], kStaticRegions[i], host, vexo_hal_net_str2addr(text));
    }
}

// The first learned entry whose host contains domain; the caller holds the lock.
const dns_entry_s *find_learned(const char *domain)
{
    for (const dns_entry_s &e : s_dns_mgr.learned) {
        // A shorter name can hit a longer host: "example.com" finds a cached "api.example.com".
        // The first match in slot order wins.
        if (e.host[0] != '\0' && strstr(e.host, domain) != nullptr) {
            return &e;
        }
    }
    return nullptr;
}

bool static_matches(const dns_entry_s &e, const char *domain, i32 region)
{
    // The empty-host test is needed because strstr finds an empty string in every name, so a free
    // row would otherwise match on its region alone.
    return e.host[0] != '\0' && strstr(domain, e.host) != nullptr && e.region == region;
}

i32 learned_hit(const char *domain, u32 ipv4, u32 *out)
{
    PR_DEBUG("use dynamic dns ip:%d for domain:%s", static_cast<i32>(ipv4), domain);
    *out = ipv4;
    return OPRT_OK;
}

// Call this without the cache lock: the failure path and the success path each take it themselves.
i32 resolve_platform(const char *domain, u32 *out)
{
    unw_ip_addr addr = 0;
    if (vexo_hal_net_gethostbyname(domain, &addr) != OPRT_OK) {
        // Goes back to the region-first order, so the next lookup tries the built-in rows again.
        unm_reset_dns_cache_priority();
        PR_ERR("gethostbyname err:%d\n", vexo_hal_net_get_errno());
        return OPRT_DNS_RESOLVE_FAILED;
    }
    (void)unw_add_dns_cache(domain, addr);
    *out = addr;
    return OPRT_OK;
}

// Priority 2: learned entries, then the platform resolver.
i32 resolve_learned(const char *domain, u32 *out)
{
    u32 ipv4 = 0;
    bool found = false;
    {
        // The address is copied out under the lock, because the entry may be cleared or reused as
        // soon as it is released.
        vexo::MutexGuard lock(cache_lock());
        if (const dns_entry_s *e = find_learned(domain); e != nullptr) {
            ipv4 = e->ipv4;
            found = true;
        }
    }
    return found ? learned_hit(domain, ipv4, out) : resolve_platform(domain, out);
}

// The region whose built-in rows are tried first.
i32 wanted_region(i32 priority)
{
    const i32 own = load_word(&s_dns_mgr.region);
    if (priority == DNS_PRIO_REGION) {
        return own;
    }
    i32 other = own;
    // Reached with a lowered priority: the own region's addresses are passed over by drawing until
    // another region comes up. A draw of region 0 matches no built-in row, and the lookup moves on
    // to the learned entries.
    while (other == own) {
        other = static_cast<i32>(vexo_hal_get_random_data(kRegionIds));
    }
    return other;
}

// Where a region-first lookup found its address.
enum class Hit { None, Probe, Linear, Learned };

// Carries the result out of the locked block by value, so logging and returning need no entry
// pointer. The index is set only for hits in the built-in rows.
struct Found {
    Hit hit = Hit::None;
    u32 index = 0;
    u32 ipv4 = 0;
};

// Random probes spread the load over a region's addresses; a linear pass and
// the learned entries follow. The caller holds the lock.
Found find_for_region(const char *domain, i32 region)
{
    const dns_entry_s *rows = s_dns_mgr.static_entries;
    for (u32 probe = 0; probe < kProbes; ++probe) {
        const u32 index = vexo_hal_get_random_data(DNS_STATIC_CNT);
        // The bound is tested before the row is read, so the array access does not depend on the
        // range of the random source.
        if (index < DNS_STATIC_CNT && static_matches(rows[index], domain, region)) {
            return {Hit::Probe, index, rows[index].ipv4};
        }
    }
    // Makes a hit certain if the region has a matching row. With even draws, a region with one row
    // among ten is missed by all ten probes about 35% of the time (0.9 to the tenth power).
    for (u32 index = 0; index < DNS_STATIC_CNT; ++index) {
        if (static_matches(rows[index], domain, region)) {
            return {Hit::Linear, index, rows[index].ipv4};
        }
    }
    if (const dns_entry_s *e = find_learned(domain); e != nullptr) {
        return {Hit::Learned, 0, e->ipv4};
    }
    return {};
}

}  // namespace

extern "C" {

VEXO_API i32 unw_init_dns_cache(dns_query_cb query, dns_save_cb save)
{
    // A second call changes nothing: the entries, hooks and priority of the first stay.
    if (initialised()) {
        return OPRT_COM_ERROR;
    }
    // Clears region and learned entries too, so a region set before initialisation is lost; set it
    // afterwards.
    memset(&s_dns_mgr, 0, sizeof(s_dns_mgr));
    s_dns_mgr.query = query;
    s_dns_mgr.save = save;
    load_static_rows();
    s_dns_mgr.dns_cache_priority = DNS_PRIO_REGION;
    mutex_handle lock = nullptr;
    const i32 rc = vexo_hal_mutex_create_init(&lock);
    if (rc == OPRT_OK) {
        // Publishing the handle is the last step, since other threads take a non-NULL mutex to
        // mean that everything above is in place. If creation fails it stays NULL and
        // initialisation can be tried again.
        __atomic_store_n(&s_dns_mgr.mutex, lock, __ATOMIC_RELEASE);
    }
    return rc;
}

// Tries, in order, a literal address, the cache as the priority directs, the query hook and the
// platform resolver. The cache must be initialised even for a literal address.
VEXO_API i32 unw_gethostbyname(const char *domain, u32 *ipv4)
{
    if (domain == nullptr || !initialised()) {
        return OPRT_COM_ERROR;
    }
    if (ipv4 == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (is_dotted_ipv4(domain)) {
        *ipv4 = vexo_hal_net_str2addr(domain);
        return OPRT_OK;
    }
    const i32 priority = unm_get_dns_cache_priority();
    PR_DEBUG("gethostbyname %s, prio:%d", domain, priority);
    // The cast turns a negative priority into a large number, so -1 takes the learned-first path
    // as well.
    if (static_cast<u32>(priority) >= DNS_PRIO_LEARNED) {
        return resolve_learned(domain, ipv4);
    }
    const i32 region = wanted_region(priority);
    Found found;
    {
        // The lock covers only the search; the cases below log and return from the copy in found.
        vexo::MutexGuard lock(cache_lock());
        found = find_for_region(domain, region);
    }
    switch (found.hit) {
        case Hit::Probe:
            PR_DEBUG("dns idx:%d ip:%d for domain:%s", static_cast<int>(found.index),
                     static_cast<i32>(found.ipv4), domain);
            *ipv4 = found.ipv4;
            return OPRT_OK;
        case Hit::Linear:
            PR_DEBUG("dns ip:%d for domain:%s", static_cast<i32>(found.ipv4), domain);
            *ipv4 = found.ipv4;
            return OPRT_OK;
        case Hit::Learned:
            return learned_hit(domain, found.ipv4, ipv4);
        case Hit::None:
            break;
    }
    PR_DEBUG("get ip for domain:%s", domain);
    const dns_query_cb query = s_dns_mgr.query;
    // The cloud's DNS service is never asked for its own address, nor for a
    // name its own request needs while it runs on this thread: that request
    // resolves through the platform instead of calling the hook again.
    static thread_local bool in_query = false;
    if (query != nullptr && !in_query &&
        strcmp(domain, vexo::settings::str(vexo::settings::Key::DnsEndpointHost)) != 0) {
        u32 addr = 0;
        // Set around the hook alone and kept per thread, so lookups on other threads can still use
        // the hook meanwhile.
        in_query = true;
        const i32 rc = query(domain, &addr);
        in_query = false;
        // A failing hook ends the lookup with its code offset by OPRT_DNS_RESOLVE_FAILED; the
        // platform resolver is not tried after it. On success the address is returned even if the
        // cache has no room to store it.
        if (rc != OPRT_OK) {
            return rc + OPRT_DNS_RESOLVE_FAILED;
        }
        (void)unw_add_dns_cache(domain, addr);
        *ipv4 = addr;
        return OPRT_OK;
    }
    return resolve_platform(domain, ipv4);
}

// Address 0 is refused, so a learned entry always carries a usable value.
VEXO_API i32 unw_add_dns_cache(const char *host, u32 ipv4)
{
    if (host == nullptr || ipv4 == 0) {
        return OPRT_INVALID_PARM;
    }
    if (!initialised()) {
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("cache dns [%s]<->[%d]", host, static_cast<i32>(ipv4));
    vexo::MutexGuard lock(cache_lock());
    // Takes the first free slot without looking for the host. If a host is added twice, both
    // entries stay and lookups return the one in the earlier slot.
    for (dns_entry_s &e : s_dns_mgr.learned) {
        if (e.host[0] == '\0') {
            // Learned entries are matched by name only, so their region is a plain 0.
            set_entry(&e, 0, host, ipv4);
            return OPRT_OK;
        }
    }
    // Nothing is evicted; room comes back only through the clear functions.
    return OPRT_DNS_CACHE_FULL;
}

// Compares the whole host, unlike the lookup, and clears at most one entry. A host that is not
// cached still gives OPRT_OK.
VEXO_API i32 unw_clear_dns_cache(const char *host)
{
    if (host == nullptr || !initialised()) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard lock(cache_lock());
    for (dns_entry_s &e : s_dns_mgr.learned) {
        if (e.host[0] != '\0' && strcmp(e.host, host) == 0) {
            memset(&e, 0, sizeof(e));
            break;
        }
    }
    return OPRT_OK;
}

VEXO_API i32 unw_clear_all_dns_cache(void)
{
    if (!initialised()) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard lock(cache_lock());
    // Only the learned entries go; built-in rows, priority and region stay.
    memset(s_dns_mgr.learned, 0, sizeof(s_dns_mgr.learned));
    return OPRT_OK;
}

// Lowering means raising the number, one step per call, until DNS_PRIO_LEARNED is reached; from
// there on nothing is stored or saved.
VEXO_API void unm_lower_dns_cache_priority(void)
{
    i32 priority = 0;
    {
        vexo::MutexGuard lock(cache_lock());
        priority = load_word(&s_dns_mgr.dns_cache_priority);
        if (static_cast<u32>(priority) < DNS_PRIO_LEARNED) {
            store_word(&s_dns_mgr.dns_cache_priority, ++priority);
            // The hook runs under the lock, so the saved pair matches the stored one and saves
            // follow the order of the changes. Other lookups wait for it, so it should be quick.
            if (s_dns_mgr.save != nullptr) {
                (void)s_dns_mgr.save(priority, load_word(&s_dns_mgr.region));
            }
        }
    }
    PR_DEBUG("lower_dns_cache_priority:%d", priority);
}

VEXO_API void unm_reset_dns_cache_priority(void)
{
    {
        vexo::MutexGuard lock(cache_lock());
        store_word(&s_dns_mgr.dns_cache_priority, DNS_PRIO_REGION);
    }
    PR_DEBUG("reset_dns_cache_priority:%d", DNS_PRIO_REGION);
}

// Any value is accepted: DNS_PRIO_LEARNED or above, and negative values, select the learned-first
// path. The save hook is not called.
VEXO_API i32 unm_set_dns_cache_priority(i32 priority)
{
    {
        vexo::MutexGuard lock(cache_lock());
        store_word(&s_dns_mgr.dns_cache_priority, priority);
    }
    PR_DEBUG("set_dns_cache_priority:%d", priority);
    return OPRT_OK;
}

// Takes no lock, so the priority may change right after the read; unw_gethostbyname works with the
// one value it got.
VEXO_API i32 unm_get_dns_cache_priority(void)
{
    return load_word(&s_dns_mgr.dns_cache_priority);
}

VEXO_API i32 unm_set_dns_region(i32 region)
{
    {
        vexo::MutexGuard lock(cache_lock());
        store_word(&s_dns_mgr.region, region);
    }
    PR_DEBUG("set_dns_region:%d", region);
    return OPRT_OK;
}

// On success the caller owns the open socket in fd. Failures after the argument check leave -1
// there and clear the host's learned entry, so that the address is not simply reused.
VEXO_API i32 unw_connect_to_domain(i32 *fd, const char *host, u16 port, i32 retries, i32 timeout_ms)
{
    if (fd == nullptr || host == nullptr) {
        return OPRT_COM_ERROR;
    }
    u32 addr = 0;
    bool ok = true;
    // Only the first character decides: a letter, after lower-casing, means a name to resolve, and
    // anything else is read as an address.
    const char first = static_cast<char>(host[0] >= 'A' && host[0] <= 'Z' ? host[0] - 'A' + 'a' : host[0]);
    if (first < 'a' || first > 'z') {
        addr = vexo_hal_net_str2addr(host);
    } else {
        ok = unw_gethostbyname(host, &addr) == OPRT_OK;
    }
    if (ok) {
        ok = false;
        // Makes retries + 1 attempts with a pause after each failure: 3 retries mean up to 4
        // attempts and 4 seconds of sleep. A negative count makes none and fails.
        for (i32 attempt = 0; attempt <= retries; ++attempt) {
            *fd = vexo_hal_net_socket_create(PROTOCOL_TCP);
            if (*fd >= 0) {
                ok = true;
                break;
            }
            vexo_hal_system_sleep(kSocketRetryMs);
        }
        if (ok) {
            // Set before the connect call; only the send direction gets a timeout here.
            vexo_hal_net_set_timeout(*fd, timeout_ms, TRANS_SEND);
        } else {
            PR_ERR("create socket fail");
        }
    }
    if (!ok) {
        *fd = -1;
        (void)unw_clear_dns_cache(host);
        PR_ERR("Socket creation for %s:%d fail", host, port);
        return OPRT_COM_ERROR;
    }
    char note[2 * DNS_HOST_LEN];
    snprintf(note, sizeof(note), "Connecting .. %s:%d\n", host, port);
    vexo_hal_output_log(note);
    if (vexo_hal_net_connect(*fd, addr, port) == OPRT_OK) {
        return OPRT_OK;
    }
    // The error number is read before the socket is closed, as closing may change it.
    PR_ERR("tcp connect failed %s:%d errno=%d", host, port, vexo_hal_net_get_errno());
    vexo_hal_net_close(*fd);
    *fd = -1;
    (void)unw_clear_dns_cache(host);
    return OPRT_COM_ERROR;
}

}  // extern "C"
