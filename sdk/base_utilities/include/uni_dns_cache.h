/* The DNS cache: host names of the cloud are resolved from a built-in table
 * of the cloud DNS endpoint's addresses per region, from addresses learned
 * through the cloud's DNS service (a hook of the gateway core) and from the
 * platform resolver. A priority that the network code lowers after failed
 * connections decides which source is tried first. */
#ifndef UNI_DNS_CACHE_H
#define UNI_DNS_CACHE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define DNS_HOST_LEN 128   /* host text with its NUL; longer names are cut */
#define DNS_STATIC_CNT 10  /* built-in rows */
#define DNS_LEARNED_CNT 10 /* learned entries */

/* Priorities: the own region's built-in rows first, another region's first,
 * or learned entries and the platform resolver only. */
#define DNS_PRIO_REGION 0
#define DNS_PRIO_OTHER_REGION 1
#define DNS_PRIO_LEARNED 2

#define OPRT_DNS_CACHE_FULL (-24)
#define OPRT_DNS_RESOLVE_FAILED (-2000) /* a query-hook status s is reported as s - 2000 */

/* Asks the cloud's DNS service for host: 0 with *ipv4 written, else a failure
 * status. Runs on the resolving thread without the cache lock. */
typedef i32 (*dns_query_cb)(const char *host, u32 *ipv4);
/* Told the new priority and the region when the priority is raised. Runs
 * with the cache lock held: it must not call the DNS cache. */
typedef i32 (*dns_save_cb)(i32 priority, i32 region);

typedef struct {
    i32 region;
    char host[DNS_HOST_LEN]; /* empty: a free entry */
    u32 ipv4;                /* as vexo_hal_net_str2addr gives it */
} dns_entry_s;

/* Either hook may be NULL (none). -1 when already initialised, otherwise the
 * mutex status. */
VEXO_API i32 unw_init_dns_cache(dns_query_cb query, dns_save_cb save);
/* 0 with the address; -1 uninitialised or NULL domain, -2 NULL out, -2000
 * when the platform resolver failed, or the query hook's status - 2000. A
 * dotted IPv4 text is converted at once. */
VEXO_API i32 unw_gethostbyname(const char *domain, u32 *ipv4);
/* Stores a learned entry; 0, -2 for a NULL host or address 0, -24 full,
 * -1 uninitialised. */
VEXO_API i32 unw_add_dns_cache(const char *host, u32 ipv4);
/* Empties the learned entry of host (exact match); 0 also when none matched. */
VEXO_API i32 unw_clear_dns_cache(const char *host);
VEXO_API i32 unw_clear_all_dns_cache(void);
/* Raises the priority by one, at most to 2, and calls the save hook. */
VEXO_API void unm_lower_dns_cache_priority(void);
VEXO_API void unm_reset_dns_cache_priority(void);
VEXO_API i32 unm_set_dns_cache_priority(i32 priority);
VEXO_API i32 unm_get_dns_cache_priority(void);
VEXO_API i32 unm_set_dns_region(i32 region);
/* Opens a TCP connection to host (a name or a dotted IPv4 text) with up to
 * retries + 1 socket attempts a second apart and a send time-out; 0 with
 * the socket in *fd, or -1 with *fd -1. A failure clears host's learned
 * entry. */
VEXO_API i32 unw_connect_to_domain(i32 *fd, const char *host, u16 port, i32 retries, i32 timeout_ms);

VEXO_EXTERN_C_END

#endif
