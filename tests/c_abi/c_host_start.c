/* A host written in C that starts the library and the gateway the way a
 * product does: library start, identity, a start of each family and
 * variant, and what the first wired start leaves in the record store. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gw_intf.h"
#include "vexo_iot_base_api.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_wifi_api.h"
#include "vexo_iot_wired_wifi_api.h"
#include "vexo_ws_db.h"
#include "ws_db_gw.h"

static int failures = 0;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* Removes path with everything the library made in it, subdirectories
 * included. */
static void remove_dir(const char *path)
{
    char file[512];
    struct dirent *e;
    struct stat st;
    DIR *d = opendir(path);
    if (d == NULL) {
        return;
    }
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            snprintf(file, sizeof(file), "%s/%s", path, e->d_name);
            if (lstat(file, &st) == 0 && S_ISDIR(st.st_mode)) {
                remove_dir(file);
            } else {
                unlink(file);
            }
        }
    }
    closedir(d);
    rmdir(path);
}

int main(void)
{
    const char *tmp = getenv("TMPDIR");
    char dir[400];
    char path[512];
    char uuid[] = "uuidc0001";
    char key[] = "authkeyc0001";
    const char pk[] = "pkc0123456789abc";
    const char sw[] = "1.0.0";
    gw_prod_info_s info;
    iot_cbs_intf_s cbs;
    gw_cbs_intf_s gw_cbs;
    gw_wsm_s wsm;
    u8 mthd;

    snprintf(dir, sizeof(dir), "%s/vexo_c_host_XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
    if (mkdtemp(dir) == NULL) {
        return 1;
    }
    snprintf(path, sizeof(path), "%s/", dir);
    memset(&info, 0, sizeof(info));
    memset(&cbs, 0, sizeof(cbs));
    memset(&gw_cbs, 0, sizeof(gw_cbs));
    info.uuid = uuid;
    info.auth_key = key;

    check(vexo_iot_init_params(path, NULL) == 0, "library start");
    check(vexo_iot_gw_reset() == -1, "reset before a start");
    check(vexo_iot_set_gw_prod_info(&info) == 0, "wired identity");

    /* The first start finds no work state: a fresh gateway of the wired
     * family (method 0, start mode 0) waits unregistered in soft-AP
     * pairing. */
    check(vexo_iot_gw_init(&cbs, &gw_cbs, pk, sw, NULL, 0) == 0, "wired pure gateway start");
    memset(&wsm, 0, sizeof(wsm));
    check(wd_gw_wsm_read(&wsm) == 0, "work state stored");
    check(wsm.nc_tp == GW_NC_TP_AP, "work state pairing type");
    check(wsm.stat == GW_WSM_UNREGISTERED, "work state unregistered");

    /* The gateway starts once per process; every later start answers 0. */
    check(vexo_iot_mcu_dev_init(&cbs, pk, NULL, sw, sw) == 0, "wired MCU start");
    check(vexo_iot_soc_init_param(&cbs, pk, NULL, sw) == 0, "wired SoC start");
    check(vexo_iot_gw_dev_init(&cbs, &gw_cbs, pk, sw, NULL, 0) == 0, "wired gateway-device start");

    check(vexo_iot_set_wf_gw_prod_info(&info) == 0, "Wi-Fi identity");
    vexo_iot_wf_timeout_set(120);
    check(vexo_iot_set_user_def_ap_if("c-host-ap", "c-host-pass") == 0, "soft-AP name");
    for (mthd = 0; mthd <= 5; ++mthd) {
        check(vexo_iot_wf_mcu_dev_init(mthd, 1, &cbs, NULL, pk, sw, sw) == 0, "Wi-Fi MCU start");
        check(vexo_iot_wf_soc_dev_init_param(mthd, 1, &cbs, NULL, pk, sw) == 0, "Wi-Fi SoC start");
        check(vexo_iot_wf_gw_init_param(mthd, 1, &cbs, &gw_cbs, NULL, pk, sw, NULL, 0) == 0, "Wi-Fi gateway start");
        check(vexo_iot_wf_gw_dev_init_param(mthd, 1, &cbs, &gw_cbs, NULL, pk, sw, NULL, 0) == 0,
              "Wi-Fi gateway-device start");
    }
    check(vexo_iot_wf_gw_init_param(1, 1, &cbs, NULL, NULL, pk, sw, NULL, 0) == -2, "Wi-Fi start without gw_cbs");

    check(vexo_iot_set_wired_wifi_gw_prod_info(&info) == 0, "wired-and-Wi-Fi identity");
    check(vexo_iot_wired_wifi_mcu_dev_init(2, 1, 1, &cbs, NULL, pk, sw, sw) == 0, "wired-and-Wi-Fi MCU start");
    check(vexo_iot_wired_wifi_soc_dev_init_param(2, 1, 1, &cbs, NULL, pk, sw) == 0, "wired-and-Wi-Fi SoC start");
    check(vexo_iot_wired_wifi_gw_init(IOT_GW_NET_WIRED_WIFI, 1, 1, &cbs, &gw_cbs, pk, sw, NULL, 0) == 0,
          "wired-and-Wi-Fi gateway start");
    check(vexo_iot_wired_wifi_gw_init(1, 1, 1, &cbs, &gw_cbs, pk, sw, NULL, 0) == -2,
          "wired-and-Wi-Fi gateway start needs both networks");
    check(vexo_iot_wired_wifi_gw_dev_init(1, 1, 1, &cbs, &gw_cbs, pk, sw, NULL, 0) == 0,
          "wired-and-Wi-Fi gateway-device start");

    /* Without a wired table the gateway is offline. */
    check(get_gw_nw_status() == GW_NW_OFFLINE, "network status");

    /* The fast unactivation of each family works on the stored work
     * state: an activated gateway with a token becomes registered without
     * one, and the pairing type reads back from the store. */
    check(vexo_iot_wf_fast_get_nc_type(NULL) == -2, "Wi-Fi fast pairing type needs a place");
    check(vexo_iot_wired_wifi_fast_get_nc_type(NULL) == -2, "wired-and-Wi-Fi fast pairing type needs a place");
    check(vexo_iot_wf_gw_fast_unactive(9, 0) == -1, "Wi-Fi fast unactivation of an unknown method");
    check(vexo_iot_wired_wifi_gw_fast_unactive(9, 0) == -1, "wired-and-Wi-Fi fast unactivation of an unknown method");
    for (mthd = 0; mthd < 2; ++mthd) {
        u8 nc_tp = 0xFF;
        memset(&wsm, 0, sizeof(wsm));
        check(wd_gw_wsm_read(&wsm) == 0, "work state before the fast unactivation");
        wsm.stat = GW_WSM_ACTIVATED;
        wsm.nc_tp = GW_NC_TP_AP_CLOSED;
        wsm.md = GW_CFG_MD_NONE;
        strcpy(wsm.token, "tok12345");
        check(wd_gw_wsm_write(&wsm) == 0, "activated work state");
        check((mthd == 0 ? vexo_iot_wf_gw_fast_unactive(GW_CFG_MTHD_1, 0)
                         : vexo_iot_wired_wifi_gw_fast_unactive(GW_CFG_MTHD_1, 0)) == 0,
              "fast unactivation");
        memset(&wsm, 0, sizeof(wsm));
        check(wd_gw_wsm_read(&wsm) == 0, "work state after the fast unactivation");
        check(wsm.stat == GW_WSM_REGISTERED, "fast unactivation leaves the gateway registered");
        check(wsm.token[0] == '\0', "fast unactivation drops the token");
        check((mthd == 0 ? vexo_iot_wf_fast_get_nc_type(&nc_tp) : vexo_iot_wired_wifi_fast_get_nc_type(&nc_tp)) == 0,
              "fast pairing type");
        check(nc_tp == (wsm.md != GW_CFG_MD_NONE ? wsm.md : wsm.nc_tp), "fast pairing type as stored");
    }

    /* The store is closed first: its backup copy, made on the library's
     * timer, would otherwise refill the directory while it is removed. */
    check(ws_db_uninit() == 0, "store closed");
    remove_dir(dir);
    if (failures != 0) {
        return 1;
    }
    printf("c host start ok\n");
    return 0;
}
