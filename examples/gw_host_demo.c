/* The sample host of a wired gateway that is itself a device.
 *
 * It registers its wired network and its firmware (OTA) table, starts the
 * library and the gateway, and then lives on the library's callbacks: it
 * prints each one as it arrives, answers every DP command by reporting the
 * new value, answers DP queries with the values it holds, writes a firmware
 * image the library hands over into a file, and starts itself again
 * (re-executes) when a reset asks for a restart. A phone on the LAN pairs it
 * (the library serves the phone). A line "report <dp> <value>" on standard
 * input reports a value of its own, as a sensor reading would. SIGINT and
 * SIGTERM end it cleanly.
 *
 * Its own lines go to standard output, prefixed "[host]"; the library's log
 * goes to the file named by --log (or standard output too).
 *
 *   gw_host_demo --storage DIR --config FILE [--discovery HOST:PORT]
 *                [--ca FILE] [--log FILE] [--ip ADDRESS]
 *
 * The configuration file holds "name=value" lines: uuid, auth_key,
 * product_key and optionally sw_ver. It is a file because these are
 * secrets: a command line is readable by every user of the machine. --ip is
 * the address of the router's LAN side (127.0.0.1 by default). */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "gw_intf.h"
#include "gw_prod.h"
#include "smart_frame.h"
#include "vexo_hal.h"
#include "vexo_iot_base_api.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_internal_api.h"
#include "vexo_settings.h"

/* ---- the host's own output; the library's log goes to standard output,
 * which --log sends to a file ---- */

static FILE *g_out;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
    FILE *out = g_out != NULL ? g_out : stdout;
    va_list args;
    va_start(args, fmt);
    fputs("[host] ", out);
    vfprintf(out, fmt, args);
    fputc('\n', out);
    fflush(out);
    va_end(args);
}

/* Keeps the host's lines on the original standard output and points the
 * process's standard output (where the platform writes the library's log)
 * at the file. */
static int split_log(const char *path)
{
    FILE *log = fopen(path, "a");
    if (log == NULL) {
        return -1;
    }
    fflush(stdout);
    const int keep = dup(STDOUT_FILENO);
    if (keep < 0 || dup2(fileno(log), STDOUT_FILENO) < 0 || (g_out = fdopen(keep, "w")) == NULL) {
        fclose(log);
        return -1;
    }
    fclose(log);
    return 0;
}

/* ---- the wired network ---- */

static char g_ip[16] = "127.0.0.1";

static int demo_get_ip(nw_ip_s *ip)
{
    snprintf(ip->ip, sizeof(ip->ip), "%s", g_ip);
    snprintf(ip->mask, sizeof(ip->mask), "255.255.255.0");
    snprintf(ip->gw, sizeof(ip->gw), "%s", g_ip);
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

/* ---- the firmware table: the image goes to a file beside the storage, as
 * a router would write its spare flash partition ---- */

static char g_ota_path[512];
static FILE *g_ota;
static u32 g_ota_len;
static u32 g_ota_crc;

/* CRC-32 (IEEE), the check a boot loader would make of the image. */
static u32 crc32_update(u32 crc, const u8 *data, u32 len)
{
    crc = ~crc;
    for (u32 i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

static i32 demo_ota_start(u32 file_size)
{
    if (g_ota != NULL) {
        fclose(g_ota);
    }
    g_ota = fopen(g_ota_path, "wb");
    g_ota_len = 0;
    g_ota_crc = 0;
    say("firmware download starts: %u bytes into %s", (unsigned)file_size, g_ota_path);
    return g_ota != NULL ? 0 : -1;
}

static i32 demo_ota_data(u32 total_len, u32 offset, const u8 *data, u32 len, u32 *remain_len, void *pri_data)
{
    (void)total_len;
    (void)offset;
    (void)pri_data;
    if (g_ota == NULL || fwrite(data, 1, len, g_ota) != len) {
        return -1;
    }
    g_ota_len += len;
    g_ota_crc = crc32_update(g_ota_crc, data, len);
    *remain_len = 0;
    return 0;
}

static i32 demo_ota_end(bool reset)
{
    if (g_ota == NULL || fclose(g_ota) != 0) {
        g_ota = NULL;
        return -1;
    }
    g_ota = NULL;
    say("firmware image complete and checked: %u bytes, crc32 %08x%s", (unsigned)g_ota_len, (unsigned)g_ota_crc,
        reset ? "; a router would boot it now" : "");
    return 0;
}

static const os_ota_intf_s demo_ota = {
    .ota_start_inform = demo_ota_start,
    .ota_data_process = demo_ota_data,
    .ota_end_inform = demo_ota_end,
};

/* ---- state shared with the callbacks ---- */

static volatile sig_atomic_t g_stop;
static volatile sig_atomic_t g_restart;

static void on_signal(int sig)
{
    (void)sig;
    g_stop = 1;
}

/* The values of the gateway's own DPs, as last commanded or reported. */
enum { DEMO_MAX_DPS = 16 };
static obj_dp_s g_dps[DEMO_MAX_DPS];
static u32 g_dp_count;

static obj_dp_s *dp_slot(u8 dpid)
{
    for (u32 i = 0; i < g_dp_count; ++i) {
        if (g_dps[i].dpid == dpid) {
            return &g_dps[i];
        }
    }
    return g_dp_count < DEMO_MAX_DPS ? &g_dps[g_dp_count++] : NULL;
}

static void dp_text(const obj_dp_s *dp, char *out, size_t size)
{
    switch (dp->type) {
        case PROP_BOOL:
            snprintf(out, size, "%s", dp->value.dp_bool ? "true" : "false");
            break;
        case PROP_VALUE:
            snprintf(out, size, "%d", (int)dp->value.dp_value);
            break;
        case PROP_STR:
            snprintf(out, size, "\"%s\"", dp->value.dp_str != NULL ? dp->value.dp_str : "");
            break;
        case PROP_ENUM:
            snprintf(out, size, "enum %u", (unsigned)dp->value.dp_enum);
            break;
        default:
            snprintf(out, size, "bitmap 0x%x", (unsigned)dp->value.dp_bitmap);
            break;
    }
}

/* ---- the library's callbacks ---- */

static const char *state_name(u8 state)
{
    static const char *const names[] = {"reset", "activation stored", "factory started", "activated"};
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "?";
}

static void on_gw_state(u8 state)
{
    say("gateway state %u (%s)", (unsigned)state, state_name(state));
}

static void on_nw_stat(u8 status)
{
    static const char *const names[] = {"offline", "LAN only", "cloud connected"};
    say("network status %u (%s)", (unsigned)status, status < 3 ? names[status] : "?");
}

static void on_gw_reset(u8 type)
{
    say("reset of type %u asked for: the host restarts", (unsigned)type);
    g_restart = 1;
}

static void on_obj_cmd(const obj_dp_cmd_s *cmd)
{
    /* Strings of the command live only during the callback: the report is
     * built from the command itself, which the report call copies. */
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        char text[96];
        dp_text(&cmd->dps[i], text, sizeof(text));
        say("command for %s: dp %u = %s", cmd->cid != NULL ? cmd->cid : "the gateway",
            (unsigned)cmd->dps[i].dpid, text);
        obj_dp_s *slot = cmd->cid == NULL && cmd->dps[i].type != PROP_STR ? dp_slot(cmd->dps[i].dpid) : NULL;
        if (slot != NULL) {
            *slot = cmd->dps[i];
        }
    }
    const int ret = dev_report_dp_json_async(cmd->cid, cmd->dps, cmd->dps_cnt);
    say("reported the new value%s: %d", cmd->dps_cnt == 1 ? "" : "s", ret);
}

static void on_raw_cmd(const raw_dp_cmd_s *cmd)
{
    say("raw command for %s: dp %u, %u bytes", cmd->cid != NULL ? cmd->cid : "the gateway", (unsigned)cmd->dpid,
        (unsigned)cmd->len);
}

static void on_query(const dp_query_s *query)
{
    say("query for %s: %u DP(s)", query->cid != NULL ? query->cid : "the gateway", (unsigned)query->cnt);
    if (query->cid == NULL && g_dp_count > 0) {
        say("answered the query: %d", dev_query_dp_json_async(NULL, g_dps, g_dp_count));
    }
}

static void on_dev_reset(const char *dev_id, u8 type)
{
    say("sub-device %s reset (type %u)", dev_id != NULL ? dev_id : "?", (unsigned)type);
}

/* ---- configuration ---- */

typedef struct {
    char uuid[32];
    char auth_key[40];
    char product_key[24];
    char sw_ver[16];
} demo_config_s;

static int copy_field(char *out, size_t size, const char *value)
{
    if (strlen(value) >= size) {
        return -1;
    }
    memcpy(out, value, strlen(value) + 1);
    return 0;
}

static int read_config(const char *path, demo_config_s *cfg)
{
    FILE *in = fopen(path, "r");
    if (in == NULL) {
        fprintf(stderr, "gw_host_demo: cannot read %s: %s\n", path, strerror(errno));
        return -1;
    }
    memset(cfg, 0, sizeof(*cfg));
    snprintf(cfg->sw_ver, sizeof(cfg->sw_ver), "1.0.0");
    char line[256];
    int ret = 0;
    while (ret == 0 && fgets(line, sizeof(line), in) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char *eq = strchr(line, '=');
        if (eq == NULL || line[0] == '#') {
            continue;
        }
        *eq = '\0';
        const char *value = eq + 1;
        if (strcmp(line, "uuid") == 0) {
            ret = copy_field(cfg->uuid, sizeof(cfg->uuid), value);
        } else if (strcmp(line, "auth_key") == 0) {
            ret = copy_field(cfg->auth_key, sizeof(cfg->auth_key), value);
        } else if (strcmp(line, "product_key") == 0) {
            ret = copy_field(cfg->product_key, sizeof(cfg->product_key), value);
        } else if (strcmp(line, "sw_ver") == 0) {
            ret = copy_field(cfg->sw_ver, sizeof(cfg->sw_ver), value);
        }
        if (ret != 0) {
            fprintf(stderr, "gw_host_demo: %s is too long\n", line);
        }
    }
    fclose(in);
    if (ret == 0 && (cfg->uuid[0] == '\0' || cfg->auth_key[0] == '\0' || cfg->product_key[0] == '\0')) {
        fprintf(stderr, "gw_host_demo: %s needs uuid, auth_key and product_key\n", path);
        ret = -1;
    }
    return ret;
}

static char *read_text(const char *path)
{
    FILE *in = fopen(path, "rb");
    if (in == NULL) {
        return NULL;
    }
    size_t cap = 4096;
    size_t len = 0;
    char *text = malloc(cap);
    while (text != NULL) {
        len += fread(text + len, 1, cap - len - 1, in);
        if (len < cap - 1) {
            break;
        }
        char *bigger = realloc(text, cap * 2);
        if (bigger == NULL) {
            free(text);
            text = NULL;
            break;
        }
        text = bigger;
        cap *= 2;
    }
    if (text != NULL) {
        text[len] = '\0';
    }
    fclose(in);
    return text;
}

/* "report <dp> <value>": a reading of the gateway's own, true/false or a
 * number. */
static void report_reading(const char *line)
{
    unsigned dpid = 0;
    char value[32];
    if (sscanf(line, "report %u %31s", &dpid, value) != 2 || dpid > 255) {
        say("not understood: %s", line);
        return;
    }
    obj_dp_s dp;
    memset(&dp, 0, sizeof(dp));
    dp.dpid = (u8)dpid;
    if (strcmp(value, "true") == 0 || strcmp(value, "false") == 0) {
        dp.type = PROP_BOOL;
        dp.value.dp_bool = value[0] == 't';
    } else {
        dp.type = PROP_VALUE;
        dp.value.dp_value = atoi(value);
    }
    obj_dp_s *slot = dp_slot(dp.dpid);
    if (slot != NULL) {
        *slot = dp;
    }
    say("reading dp %u = %s reported: %d", dpid, value, dev_report_dp_json_async(NULL, &dp, 1));
}

/* Standard input until it ends. */
static int g_in_fd = STDIN_FILENO;

static void read_host_input(void)
{
    static char pending[256];
    static size_t used;
    const ssize_t n = read(g_in_fd, pending + used, sizeof(pending) - 1 - used);
    if (n <= 0) {
        if (n == 0 || errno != EINTR) {
            g_in_fd = -1;
        }
        return;
    }
    used += (size_t)n;
    pending[used] = '\0';
    char *eol;
    while ((eol = strchr(pending, '\n')) != NULL) {
        *eol = '\0';
        if (pending[0] != '\0') {
            report_reading(pending);
        }
        used -= (size_t)(eol + 1 - pending);
        memmove(pending, eol + 1, used + 1);
    }
    if (used == sizeof(pending) - 1) {
        used = 0; /* a line too long for any command */
    }
}

static void usage(void)
{
    fprintf(stderr,
            "usage: gw_host_demo --storage DIR --config FILE [--discovery HOST:PORT] [--ca FILE] [--log FILE]"
            " [--ip ADDRESS]\n");
}

/* ---- the run ---- */

static int start_gateway(const demo_config_s *cfg)
{
    static const iot_cbs_intf_s cbs = {
        .gw_state_cb = on_gw_state,
        .gw_reset_cb = on_gw_reset,
        .dev_obj_cmd_cb = on_obj_cmd,
        .dev_raw_cmd_cb = on_raw_cmd,
        .dev_query_cb = on_query,
        .dev_reset_cb = on_dev_reset,
    };
    static const gw_cbs_intf_s gw_cbs = {0};
    gw_prod_info_s info = {
        .uuid = (char *)cfg->uuid,
        .auth_key = (char *)cfg->auth_key,
    };
    int ret = vexo_iot_set_gw_prod_info(&info);
    if (ret != 0) {
        say("product identity refused: %d", ret);
        return ret;
    }
    ret = vexo_iot_gw_dev_init(&cbs, &gw_cbs, cfg->product_key, cfg->sw_ver, NULL, 0);
    if (ret != 0) {
        say("gateway start failed: %d", ret);
        return ret;
    }
    say("gateway started (product %s, version %s)", cfg->product_key, cfg->sw_ver);
    ret = vexo_iot_reg_get_nw_stat_cb_params(on_nw_stat, 1);
    if (ret != 0) {
        say("network monitor refused: %d", ret);
    }
    return ret;
}

int main(int argc, char **argv)
{
    const char *storage = NULL;
    const char *config_path = NULL;
    const char *discovery = NULL;
    const char *ca_path = NULL;
    const char *log_path = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--storage") == 0) {
            storage = argv[i + 1];
        } else if (strcmp(argv[i], "--config") == 0) {
            config_path = argv[i + 1];
        } else if (strcmp(argv[i], "--discovery") == 0) {
            discovery = argv[i + 1];
        } else if (strcmp(argv[i], "--ca") == 0) {
            ca_path = argv[i + 1];
        } else if (strcmp(argv[i], "--log") == 0) {
            log_path = argv[i + 1];
        } else if (strcmp(argv[i], "--ip") == 0 && strlen(argv[i + 1]) < sizeof(g_ip)) {
            snprintf(g_ip, sizeof(g_ip), "%s", argv[i + 1]);
        } else {
            usage();
            return 2;
        }
    }
    demo_config_s cfg;
    if (storage == NULL || config_path == NULL || (argc - 1) % 2 != 0) {
        usage();
        return 2;
    }
    if (read_config(config_path, &cfg) != 0) {
        return 2;
    }
    if (log_path != NULL && split_log(log_path) != 0) {
        fprintf(stderr, "gw_host_demo: cannot open %s: %s\n", log_path, strerror(errno));
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    snprintf(g_ota_path, sizeof(g_ota_path), "%s.ota_image", storage);
    vexo_os_adapt_reg_intf(INTF_WIRED, (void *)&demo_wired);
    vexo_os_adapt_reg_intf(INTF_OTA, (void *)&demo_ota);
    if (discovery != NULL && vexo_settings_set("http.discovery_host", discovery) != 0) {
        say("setting http.discovery_host refused");
        return 1;
    }
    if (ca_path != NULL) {
        char *pem = read_text(ca_path);
        const int ret = pem != NULL ? vexo_settings_set("tls.builtin_ca", pem) : -1;
        free(pem);
        if (ret != 0) {
            say("cannot use the CA certificate in %s", ca_path);
            return 1;
        }
    }

    int ret = vexo_iot_init_params(storage, NULL);
    if (ret != 0) {
        say("library start failed: %d", ret);
        return 1;
    }
    say("library started, storage in %s", storage);
    if (start_gateway(&cfg) != 0) {
        return 1;
    }
    if (vexo_iot_get_active_stat() != GW_WSM_ACTIVATED) {
        say("waiting for a phone to pair the gateway");
    }

    while (!g_stop && !g_restart) {
        struct pollfd in = {.fd = g_in_fd, .events = POLLIN};
        if (poll(&in, 1, 100) == 1) {
            read_host_input();
        }
    }
    if (g_restart && !g_stop) {
        say("re-executing");
        fflush(NULL);
        if (g_out != NULL) {
            /* The new image finds the host's lines where they were. */
            dup2(fileno(g_out), STDOUT_FILENO);
        }
        execv("/proc/self/exe", argv);
        say("re-execution failed: %s", strerror(errno));
        return 1;
    }
    say("stopping");
    return 0;
}
