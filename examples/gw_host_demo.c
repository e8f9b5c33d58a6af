/* A minimal host: registers a wired-network table, starts the platform
 * registry and the base utilities, logs what the platform reports, runs the
 * execution model and keeps a run counter in the key-value store. */
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include "base_event.h"
#include "kvs.h"
#include "mem_pool.h"
#include "uni_base.h"
#include "uni_fs.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"

static int demo_get_ip(nw_ip_s *ip)
{
    strcpy(ip->ip, "192.0.2.10");
    strcpy(ip->mask, "255.255.255.0");
    strcpy(ip->gw, "192.0.2.1");
    return 0;
}

static int demo_get_mac(nw_mac_s *mac)
{
    static const u8 addr[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(mac->mac, addr, sizeof(addr));
    return 0;
}

static int demo_if_connect_internet(bool *status)
{
    *status = true;
    return 0;
}

static bool demo_station_conn(void)
{
    return true;
}

static const os_wired_intf_s demo_wired = {
    .get_ip = demo_get_ip,
    .get_mac = demo_get_mac,
    .if_connect_internet = demo_if_connect_internet,
    .station_conn = demo_station_conn,
};

/* ---- the execution model: "cmmod", the work queue, a timer message and an
 * event. Callbacks post demo_done so that main waits for both. ---- */
static sem_t demo_done;

static void demo_tick(tm_msg_s *tm)
{
    PR_NOTICE("timer message \"%s\" ran on cmmod", (const char *)tm->data);
    sem_post(&demo_done);
}

static void demo_job(void *data)
{
    PR_NOTICE("work job \"%s\" ran on wk_th-0", (const char *)data);
    sem_post(&demo_done);
}

static int demo_on_event(void *data)
{
    PR_NOTICE("event demo.ready: %s", (const char *)data);
    return 0;
}

static int demo_execution_model(void)
{
    tm_msg_s *tm = NULL;
    if (cmmod_init() != 0 || vx_work_queue_init() != 0) {
        return -1;
    }
    vx_subscribe_event("demo.ready", "demo", demo_on_event, 0);
    vx_publish_event("demo.ready", "cmmod and wk_th-0 are up");
    sem_init(&demo_done, 0, 0);
    if (cmmod_cr_tm_msg_hand(demo_tick, "tick", &tm) != 0 || cmmod_start_tm_msg(tm, 100, TIMER_ONCE) != 0 ||
        vx_work_queue_add(demo_job, "backup") != 0) {
        return -1;
    }
    sem_wait(&demo_done);
    sem_wait(&demo_done);
    cmmod_release_tm_msg(tm);
    sem_destroy(&demo_done);
    return 0;
}

/* ---- persistent storage: a run counter kept in the encrypted key-value
 * store, so every run of the demo shows one more. ---- */
static int demo_storage(const char *dir)
{
    static const u8 key[16] = "demo-store-key!";
    u8 *value = NULL;
    u32 len = 0;
    unsigned runs = 0;
    char text[16];
    if (uni_mkdir_all(dir) != 0 || kvs_init(dir, key, sizeof(key)) != 0) {
        return -1;
    }
    if (kvs_read("demo_runs", &value, &len) == 0) {
        sscanf((const char *)value, "%u", &runs);
        kvs_free_data(value);
    }
    snprintf(text, sizeof(text), "%u", runs + 1);
    if (kvs_write("demo_runs", (const u8 *)text, (u32)strlen(text) + 1) != 0) {
        return -1;
    }
    PR_NOTICE("storage in %s: this is run %u", dir, runs + 1);
    return kvs_uninit();
}

int main(void)
{
    vexo_os_adapt_reg_intf(INTF_WIRED, (void *)&demo_wired);
    if (vexo_os_intf_init() != 0) {
        fprintf(stderr, "platform registry failed\n");
        return 1;
    }

    /* No gateway core here, so the DNS cache gets no resolver hooks. */
    if (vexo_base_utilities_init(NULL, NULL) != 0) {
        fprintf(stderr, "base utilities failed\n");
        return 1;
    }
    SetLogManagemtime(1);

    nw_ip_s ip;
    nw_mac_s mac;
    bool online = false;
    vexo_hal_wired_get_ip(&ip);
    vexo_hal_wired_get_mac(&mac);
    vexo_hal_wired_if_connect_internet(&online);
    PR_NOTICE("wired ip %s mask %s gw %s", ip.ip, ip.mask, ip.gw);
    PR_NOTICE("wired mac %02x:%02x:%02x:%02x:%02x:%02x, internet %s", mac.mac[0], mac.mac[1], mac.mac[2],
              mac.mac[3], mac.mac[4], mac.mac[5], online ? "yes" : "no");
    PR_INFO("tick %llu ms, tick rate %u ms, reset reason %d",
            (unsigned long long)vexo_hal_get_systemtickcount(), vexo_hal_get_tickratems(),
            vexo_hal_system_get_rst_info());
    PR_INFO("wifi table %s, rf calibrated %d", vexo_os_adapter_get_intf(INTF_WIFI) ? "yes" : "no",
            vexo_hal_wifi_rf_calibrated());

    /* The clock counts from 1970 until someone sets it. */
    posix_tm_s date = {0, 30, 9, 1, 5, 124, 0}; /* 2024-06-01 09:30:00 UTC */
    uni_time_set(&date);
    uni_set_time_zone("+02:00");
    PR_INFO("clock set to %u, time zone set: %s", uni_time_get_posix(),
            uni_time_check_time_zone_sync() == 0 ? "yes" : "no");

    AddModuleLevel("demo", LOG_LEVEL_TRACE);
    PrintLog("demo", LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, "module lines carry their name");
    ShowSysMemPoolInfo();

    if (demo_execution_model() != 0) {
        fprintf(stderr, "execution model failed\n");
        return 1;
    }
    if (demo_storage("/tmp/vexo-demo/") != 0) {
        fprintf(stderr, "storage failed\n");
        return 1;
    }
    return 0;
}
