/* A minimal host: registers a wired-network table, starts the platform
 * registry and prints what the platform reports. */
#include <stdio.h>
#include <string.h>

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

static bool demo_station_conn(void) { return true; }

static const os_wired_intf_s demo_wired = {
    .get_ip = demo_get_ip,
    .get_mac = demo_get_mac,
    .if_connect_internet = demo_if_connect_internet,
    .station_conn = demo_station_conn,
};

int main(void)
{
    vexo_os_adapt_reg_intf(INTF_WIRED, (void *)&demo_wired);
    if (vexo_os_intf_init() != 0) {
        fprintf(stderr, "platform registry failed\n");
        return 1;
    }

    nw_ip_s ip;
    nw_mac_s mac;
    bool online = false;
    vexo_hal_wired_get_ip(&ip);
    vexo_hal_wired_get_mac(&mac);
    vexo_hal_wired_if_connect_internet(&online);
    printf("wired ip %s mask %s gw %s\n", ip.ip, ip.mask, ip.gw);
    printf("wired mac %02x:%02x:%02x:%02x:%02x:%02x, internet %s\n", mac.mac[0], mac.mac[1],
           mac.mac[2], mac.mac[3], mac.mac[4], mac.mac[5], online ? "yes" : "no");
    printf("tick %llu ms, tick rate %u ms, reset reason %d\n",
           (unsigned long long)vexo_hal_get_systemtickcount(), vexo_hal_get_tickratems(),
           vexo_hal_system_get_rst_info());
    printf("wifi table %s, rf calibrated %d\n", vexo_os_adapter_get_intf(INTF_WIFI) ? "yes" : "no",
           vexo_hal_wifi_rf_calibrated());
    return 0;
}
