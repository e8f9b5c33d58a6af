// Router service: cloud commands of protocol 64 go to the host's router
// callbacks; the host's reports go out as protocol 65 texts or as a string
// DP of the gateway.
#include "vexo_svc_route.h"

#include <stdio.h>
#include <string.h>

#include "mem_pool.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_internal_api.h"

// Carries router messages between the cloud and the host's callback tables. Initialisation copies
// the tables into two globals and then registers the handler for protocol 64; the handler picks a
// callback by the message's reqType, and the host sends its data back through the report
// functions. List reports are built in a heap buffer sized beforehand, single ones in a stack
// buffer, both with host texts escaped, and leave as protocol 65. Per-station settings take
// another path: they are reported as a string DP, and an incoming settings text is parsed into one
// callback call with a kind and a value.
route_cbs_intf_s route_cbs;
// Starts out with a NULL slot, so vexo_route_sta_data_parse returns -1 until initialisation
// supplies a station callback.
route_sta_cmd_cb sta_cbs;

namespace
{

constexpr i32 kProtoRouterCmd = 64;
constexpr i32 kProtoRouterRept = 65;

// The report headers keep their runs of blanks: the cloud side compares them
// as they are.
constexpr char kOnlineHead[] = "{\"reqType\":\"routerOnlineList\",             \"macList\": [";
constexpr char kWifiHead[] = "{\"reqType\":\"repeaterWifiList\",             \"wifiList\": [";
constexpr char kHotspotHead[] = "{\"reqType\":\"repeaterHotspot\",             \"hotspot\": [";
// Room for the report head and the closing "]}"; the items are added on top.
constexpr size_t kReportBase = 256;
// Covers the fixed text and the numbers of one item. The longest is the Wi-Fi item: 49 fixed
// characters, up to 11 for encrypted and 3 for signal_strength make 63.
constexpr size_t kPerItem = 64;
// Size of the stack buffers for single reports, and the upper bound for the cap given to
// sta_report.
constexpr size_t kShortReport = 256;

// Texts from the host go into JSON strings: a quote, backslash or control
// character would otherwise end the string or break the report.
size_t escaped_len(const char *s)
{
    size_t n = 0;
    for (; *s != '\0'; ++s) {
        // Where char is signed, bytes from 0x80 up (UTF-8 letters) would be negative without the
        // cast and be counted as control characters.
        const auto c = static_cast<unsigned char>(*s);
        n += (c == '"' || c == '\\') ? 2 : (c < 0x20 ? 6 : 1);
    }
    return n;
}

// Writes the escaped text and a NUL into dst of cap bytes (cap must exceed
// escaped_len); returns dst.
char *escape_into(char *dst, size_t cap, const char *s)
{
    size_t at = 0;
    for (; *s != '\0' && at + 1 < cap; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            // Asks for two characters plus the NUL, so that an escape is written whole or not at
            // all.
            if (at + 3 > cap) {
                break;
            }
            dst[at++] = '\\';
            dst[at++] = static_cast<char>(c);
        } else if (c < 0x20) {
            if (at + 7 > cap) {
                break;
            }
            at += static_cast<size_t>(snprintf(dst + at, cap - at, "\\u%04x", c));
        } else {
            dst[at++] = static_cast<char>(c);
        }
    }
    dst[at] = '\0';
    return dst;
}

// An escaped copy that lives as long as the object; NULL when out of memory.
class Escaped
{
   public:
    explicit Escaped(const char *s)
    {
        const size_t cap = escaped_len(s) + 1;
        text_ = static_cast<char *>(Malloc(static_cast<u32>(cap)));
        if (text_ != nullptr) {
            escape_into(text_, cap, s);
        }
    }
    ~Escaped() { Free(text_); }
    Escaped(const Escaped &) = delete;
    Escaped &operator=(const Escaped &) = delete;
    const char *get() const { return text_; }

   private:
    char *text_ = nullptr;
};

class Buffer
{
   public:
    explicit Buffer(size_t cap) : cap_(cap), p_(static_cast<char *>(Malloc(static_cast<u32>(cap))))
    {
        if (p_ != nullptr) {
            // The zero fill makes the buffer an empty string; the first append finds its end with
            // strlen and relies on that.
            memset(p_, 0, cap);
        }
    }
    ~Buffer() { Free(p_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *get() const { return p_; }
    size_t cap() const { return cap_; }
    size_t len() const { return strlen(p_); }
    // Adds formatted text at the current end, which strlen finds anew on each call. Call it only
    // after get() has been checked for NULL. Output beyond the capacity is cut, so the capacity
    // has to be worked out beforehand, as report_list does.
    template <typename... Args>
    void append(const char *fmt, Args... args)
    {
        const size_t at = len();
        snprintf(p_ + at, cap_ - at, fmt, args...);
    }

   private:
    size_t cap_;
    char *p_;
};

// Last step of the list, source and password reports. The send call's code is passed on as it is,
// so callers of the report functions can see other codes than -2 and -3.
i32 send_report(const char *text)
{
    const i32 ret = iot_mqc_send_custom_msg(kProtoRouterRept, text, 0, 0, nullptr, nullptr);
    PR_DEBUG("route report send ret:%d", ret);
    return ret;
}

// Ends a list: the trailing comma of the last item becomes "]}", or an
// empty array is closed.
i32 close_and_send(Buffer &buf, bool any_item)
{
    if (any_item) {
        // Cuts the comma that each item's append leaves behind: "[{a},{b}," becomes "[{a},{b}" and
        // then "[{a},{b}]}". With no item the last character is the "[" itself and must stay.
        buf.get()[buf.len() - 1] = '\0';
    }
    buf.append("%s", "]}");
    return send_report(buf.get());
}

// Builds a list report in two passes: the first adds up the size, the second writes the items.
// text_len must give an upper bound for the escaped texts of an item; append must end the item
// with a comma, which close_and_send removes, and return false when memory runs out.
template <typename Item, typename TextLen, typename Append>
i32 report_list(const char *head, u16 count, const Item *items, TextLen text_len, Append append)
{
    // NULL is accepted together with a count of 0, which sends an empty array.
    if (items == nullptr && count != 0) {
        PR_ERR("invalid param");
        return -2;
    }
    size_t cap = kReportBase;
    for (u16 i = 0; i < count; ++i) {
        // Two online items with a 5-character name and a 17-character mac each add 64 + 6 * 22 =
        // 196, so cap becomes 256 + 392 = 648.
        cap += kPerItem + text_len(items[i]);
    }
    Buffer buf(cap);
    if (buf.get() == nullptr) {
        PR_ERR("Malloc error");
        return -3;
    }
    buf.append("%s", head);
    for (u16 i = 0; i < count; ++i) {
        // Leaving here frees the buffer without sending, so the cloud gets the whole list or
        // nothing.
        if (!append(buf, items[i])) {
            PR_ERR("Malloc error");
            return -3;
        }
    }
    return close_and_send(buf, count > 0);
}

// A NUL-terminated copy of a fixed-width field the host filled.
template <size_t N>
size_t field_len(const char (&f)[N])
{
    // A field filled to its last byte has no NUL, so the search must stop at N.
    return strnlen(f, N);
}

// Copies a field that may lack its NUL; the destination is one byte larger, so even a full
// 64-character name gets a terminator.
template <size_t N>
void field_text(char (&dst)[N + 1], const char (&src)[N])
{
    const size_t n = strnlen(src, N);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

i32 set_source(const cJSON *router)
{
    const cJSON *ssid = cJSON_GetObjectItem(router, "ssid");
    const cJSON *pwd = cJSON_GetObjectItem(router, "pwd");
    if (!cJSON_IsString(ssid) || !cJSON_IsString(pwd)) {
        PR_ERR("obj_ssid or pwd not found");
        return -2;
    }
    if (route_cbs.set_source_cb != nullptr) {
        PR_DEBUG("set_source_cb");
        // Both strings belong to the message tree; a host that needs them after the tree is
        // deleted must copy them.
        route_cbs.set_source_cb(ssid->valuestring, pwd->valuestring);
    }
    return 0;
}

i32 set_hotspot(const cJSON *hotspot)
{
    const int n = cJSON_GetArraySize(hotspot);
    // cJSON_GetArraySize also counts the members of an object, so the type is checked as well. The
    // limit of 2 matches the items array below.
    if (!cJSON_IsArray(hotspot) || n < 1 || n > 2) {
        PR_ERR("Invalid number of hostspot: %d.", n);
        return -2;
    }
    route_hotspot_item_s items[2];
    memset(items, 0, sizeof(items));
    for (int i = 0; i < n; ++i) {
        const cJSON *item = cJSON_GetArrayItem(hotspot, i);
        const cJSON *type = cJSON_GetObjectItem(item, "wifiType");
        const cJSON *ssid = cJSON_GetObjectItem(item, "ssid");
        const cJSON *pwd = cJSON_GetObjectItem(item, "pwd");
        // An incomplete item would hand the host a half-set hotspot.
        if (!cJSON_IsNumber(type) || !cJSON_IsString(ssid) || !cJSON_IsString(pwd)) {
            PR_ERR("hotspot item %d incomplete", i);
            return -2;
        }
        // Keeps the low 8 bits, so 258 would arrive as 2.
        items[i].wifiType = static_cast<u8>(type->valueint & 0xff);
        // Texts longer than 63 characters are cut to fit the field and its NUL.
        snprintf(items[i].ssid, sizeof(items[i].ssid), "%s", ssid->valuestring);
        snprintf(items[i].pwd, sizeof(items[i].pwd), "%s", pwd->valuestring);
    }
    if (route_cbs.set_hotspot_cb != nullptr) {
        PR_DEBUG("set_hotspot_cb");
        // Reached only when every item is complete, so a bad second item keeps the first from
        // being applied too. The array is a local and ends with this call.
        route_cbs.set_hotspot_cb(items, static_cast<u16>(n));
    }
    return 0;
}

// Without a callback the request counts as handled and the id is not even checked. Otherwise
// routerNetId must be a JSON number; "5" in quotes gives -2.
i32 query_pwd(const cJSON *data)
{
    if (route_cbs.query_pwd_cb == nullptr) {
        return 0;
    }
    const cJSON *id = cJSON_GetObjectItem(data, "routerNetId");
    if (!cJSON_IsNumber(id)) {
        PR_ERR("obj_ssid");
        return -2;
    }
    route_cbs.query_pwd_cb(id->valueint);
    return 0;
}

// Follows the same order as query_pwd: no callback means 0, and only then are the id and the
// password checked.
i32 set_pwd(const cJSON *data)
{
    if (route_cbs.set_pwd_cb == nullptr) {
        return 0;
    }
    const cJSON *id = cJSON_GetObjectItem(data, "routerNetId");
    const cJSON *pwd = cJSON_GetObjectItem(data, "routerPwd");
    if (!cJSON_IsNumber(id) || !cJSON_IsString(pwd)) {
        PR_ERR("obj_ssid or pwd not found");
        return -2;
    }
    route_cbs.set_pwd_cb(id->valueint, pwd->valuestring);
    return 0;
}

// Passes on a command that has no arguments; line is an optional debug text.
void call_cmd(route_cmd_e cmd, const char *line)
{
    if (route_cbs.cmd_handle_cb == nullptr) {
        return;
    }
    if (line != nullptr) {
        PR_DEBUG("%s", line);
    }
    route_cbs.cmd_handle_cb(cmd);
}

// Sends one string DP. Only the low 8 bits of dp_id are kept, so ids must lie within 0 to 255.
i32 report_sta_dp(int dp_id, const char *text)
{
    obj_dp_s dp;
    memset(&dp, 0, sizeof(dp));
    dp.dpid = static_cast<u8>(dp_id);
    dp.type = 2;  // string
    dp.value.dp_str = const_cast<char *>(text);
    dp.time_stamp = 0;
    return dev_report_dp_json_async(nullptr, &dp, 1);
}

const char *bool_text(int v)
{
    return v != 0 ? "true" : "false";
}

// Formats one station's settings and reports them as a DP. mac fills the first %s of fmt, so each
// format has to begin with it, and the remaining arguments must match in type and order. The
// formats put a backslash before every quote: the result is JSON already escaped for use inside
// another string, such as {\"mac\":\"aa\",\"maxUpSpeed\":512}.
template <typename... Args>
i32 sta_report(const char *mac, int dp_id, size_t cap, const char *fmt, Args... args)
{
    if (mac == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    char text[kShortReport];
    snprintf(text, cap, fmt, mac, args...);
    return report_sta_dp(dp_id, text);
}

}  // namespace

VEXO_API i32 vexo_route_service_init(const route_cbs_intf_s *cbs, const route_sta_cmd_cb *sta_cb)
{
    if (cbs == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    // The tables are copied before the handler is registered, so a command that arrives right away
    // finds its callbacks. The host's own records need not outlive this call.
    route_cbs = *cbs;
    // NULL leaves the station callback of an earlier call in place.
    if (sta_cb != nullptr) {
        sta_cbs = *sta_cb;
    }
    (void)iot_mqc_app_register_cb(kProtoRouterCmd, iot_mqc_custom_data_handler_cb);
    PR_DEBUG("vexo_route_service_init success");
    return 0;
}

// Chooses the action by reqType. A missing data object or reqType gives -8, a malformed setting
// -2; a known request without a callback and an unknown request both give 0.
VEXO_API i32 iot_mqc_custom_data_handler_cb(cJSON *root)
{
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsObject(data)) {
        PR_ERR("data not in rootJson");
        return -8;
    }
    const cJSON *req = cJSON_GetObjectItem(data, "reqType");
    if (req == nullptr) {
        // The command may carry passwords: name only what is missing.
        PR_ERR("not found data");
        PR_ERR("missing member: reqType");
        return -8;
    }
    // A reqType that is not a string becomes an empty text, matches no branch and ends in 0.
    const char *type = cJSON_IsString(req) ? req->valuestring : "";
    if (strcmp(type, "repeaterWifiList") == 0) {
        call_cmd(VX_ROUTE_CMD_GET_WIFI_LIST, "cmd_handle_cb, VX_ROUTE_CMD_GET_WIFI_LIST");
    } else if (strcmp(type, "repeaterSource") == 0) {
        const cJSON *router = cJSON_GetObjectItem(data, "router");
        // The same reqType serves for reading and writing: with a router object the source is set,
        // otherwise the host is asked for it.
        if (cJSON_IsObject(router)) {
            return set_source(router);
        }
        if (route_cbs.get_source_cb != nullptr) {
            PR_DEBUG("get_source_cb");
            route_cbs.get_source_cb();
        }
    } else if (strcmp(type, "repeaterHotspot") == 0) {
        const cJSON *hotspot = cJSON_GetObjectItem(data, "hotspot");
        // Any hotspot member, even of the wrong type, counts as a write and is left to set_hotspot
        // to reject; only its absence is a read.
        if (hotspot != nullptr) {
            return set_hotspot(hotspot);
        }
        if (route_cbs.get_hotspot_cb != nullptr) {
            PR_DEBUG("get_hotspot_cb");
            route_cbs.get_hotspot_cb();
        }
    } else if (strcmp(type, "repeaterDevList") == 0) {
        call_cmd(VX_ROUTE_CMD_GET_ONLINE_LIST, "cmd_handle_cb, VX_ROUTE_CMD_GET_ONLINE_LIST");
    } else if (strcmp(type, "routerOnlineList") == 0) {
        // Leads to the same host command as repeaterDevList; the list goes back as
        // routerOnlineList in either case.
        call_cmd(VX_ROUTE_CMD_GET_ONLINE_LIST, nullptr);
    } else if (strcmp(type, "routerPwdQry") == 0) {
        return query_pwd(data);
    } else if (strcmp(type, "routerPwd") == 0) {
        return set_pwd(data);
    }
    return 0;
}

VEXO_API i32 vexo_route_rept_online_list(u16 count, const route_online_item_s *items)
{
    // The factor 6 is the longest escape of a single byte, so the buffer fits even a name made up
    // of control characters.
    return report_list(
        kOnlineHead, count, items,
        [](const route_online_item_s &it) { return 6 * (field_len(it.name) + field_len(it.mac)); },
        [](Buffer &buf, const route_online_item_s &it) {
            char name[sizeof(it.name) + 1];
            char mac[sizeof(it.mac) + 1];
            field_text(name, it.name);
            field_text(mac, it.mac);
            Escaped n(name);
            Escaped m(mac);
            if (n.get() == nullptr || m.get() == nullptr) {
                return false;
            }
            buf.append("{\"name\":\"%s\", \"mac\":\"%s\"},", n.get(), m.get());
            return true;
        });
}

VEXO_API i32 vexo_route_rept_wifi_list(u16 count, const route_wifi_item_s *items)
{
    return report_list(
        kWifiHead, count, items, [](const route_wifi_item_s &it) { return 6 * field_len(it.name); },
        [](Buffer &buf, const route_wifi_item_s &it) {
            char name[sizeof(it.name) + 1];
            field_text(name, it.name);
            Escaped n(name);
            if (n.get() == nullptr) {
                return false;
            }
            buf.append("{\"name\":\"%s\", \"encrypted\":\"%d\", \"signalStrength\":\"%d\"},", n.get(),
                       static_cast<int>(it.encrypted), static_cast<int>(it.signal_strength));
            return true;
        });
}

VEXO_API i32 vexo_route_rept_hotspot(const route_hotspot_item_s *items, u16 count)
{
    // Unlike the two other lists, an empty hotspot list is refused, so this check comes before
    // report_list, which would accept it.
    if (count == 0 || items == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    return report_list(
        kHotspotHead, count, items,
        [](const route_hotspot_item_s &it) { return 6 * (field_len(it.ssid) + field_len(it.pwd)); },
        [](Buffer &buf, const route_hotspot_item_s &it) {
            char ssid[sizeof(it.ssid) + 1];
            char pwd[sizeof(it.pwd) + 1];
            field_text(ssid, it.ssid);
            field_text(pwd, it.pwd);
            Escaped s(ssid);
            Escaped p(pwd);
            if (s.get() == nullptr || p.get() == nullptr) {
                return false;
            }
            buf.append("{\"wifiType\":\"%d\", \"ssid\":\"%s\", \"pwd\":\"%s\"},", static_cast<int>(it.wifiType),
                       s.get(), p.get());
            return true;
        });
}

VEXO_API i32 vexo_route_rept_source(const char *ssid, const char *pwd)
{
    if (ssid == nullptr || pwd == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    Escaped s(ssid);
    Escaped p(pwd);
    if (s.get() == nullptr || p.get() == nullptr) {
        PR_ERR("Malloc error");
        return -3;
    }
    char text[kShortReport];
    snprintf(text, sizeof(text), "{\"reqType\":\"repeaterSource\",            \"router\": {\"ssid\":\"%s\", \"pwd\":\"%s\"}}",
             s.get(), p.get());
    return send_report(text);
}

VEXO_API i32 vexo_route_rept_pwd(int net_id, const char *pwd)
{
    // 0 is not accepted as a network id. The id goes out in quotes, although the incoming commands
    // need it as a number.
    if (net_id == 0 || pwd == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    Escaped p(pwd);
    if (p.get() == nullptr) {
        PR_ERR("Malloc error");
        return -3;
    }
    char text[kShortReport];
    snprintf(text, sizeof(text), "{\"reqType\":\"routerPwd\",                \"routerNetId\":\"%d\", \"routerPwd\":\"%s\"}",
             net_id, p.get());
    return send_report(text);
}

VEXO_API i32 vexo_route_rept_sta_allow_net(const char *mac, int allow, int dp_id)
{
    // The limit of 128 includes the NUL; bool_text turns any non-zero value into true.
    return sta_report(mac, dp_id, 128, "{\\\"mac\\\":\\\"%s\\\",\\\"allowNetwork\\\":%s}", bool_text(allow));
}

VEXO_API i32 vexo_route_rept_sta_limit(const char *mac, int on, int dp_id)
{
    return sta_report(mac, dp_id, 128, "{\\\"mac\\\":\\\"%s\\\",\\\"speedLimit\\\":%s}", bool_text(on));
}

VEXO_API i32 vexo_route_rept_sta_up_limit(const char *mac, int limit, int dp_id)
{
    return sta_report(mac, dp_id, 128, "{\\\"mac\\\":\\\"%s\\\",\\\"maxUpSpeed\\\":%d}", limit);
}

VEXO_API i32 vexo_route_rept_sta_down_limit(const char *mac, int limit, int dp_id)
{
    return sta_report(mac, dp_id, 128, "{\\\"mac\\\":\\\"%s\\\",\\\"maxDownSpeed\\\":%d}", limit);
}

VEXO_API i32 vexo_route_rept_sta_all(const char *mac, const route_sta_cfg_s *cfg, int dp_id)
{
    if (cfg == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    // Carries all four settings in one text, hence the full 256 bytes instead of 128.
    return sta_report(mac, dp_id, 256,
                      "{\\\"mac\\\":\\\"%s\\\",\\\"allowNetwork\\\":%s,\\\"speedLimit\\\":%s,\\\"maxUpSpeed\\\":%d,"
                      "\\\"maxDownSpeed\\\":%d}",
                      bool_text(static_cast<int>(cfg->allowNetwork)), bool_text(static_cast<int>(cfg->speedLimit)),
                      cfg->maxUpSpeed, cfg->maxDownSpeed);
}

// Turns a settings text into a single callback call. The callback is checked before parsing, so
// its absence gives -1 even for a text that is not JSON.
VEXO_API i32 vexo_route_sta_data_parse(const char *text)
{
    if (text == nullptr) {
        PR_ERR("invalid param");
        return -2;
    }
    if (sta_cbs.sta_cmd_cb == nullptr) {
        PR_ERR("sta_cmd_cb NULL");
        return -1;
    }
    PR_DEBUG("sta data:%s", text);
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("json parse fails %s", text);
        return -8;
    }
    const cJSON *mac_item = cJSON_GetObjectItem(root, "mac");
    if (!cJSON_IsString(mac_item)) {
        PR_ERR("not found mac");
        cJSON_Delete(root);
        return -8;
    }
    // Holds 17 characters and the NUL, the length of aa:bb:cc:dd:ee:ff; a longer text is cut.
    char mac[18];
    snprintf(mac, sizeof(mac), "%s", mac_item->valuestring);
    int kind = 5;
    int value = 0;
    const cJSON *item = nullptr;
    // The first setting found in this order wins and the others are ignored: a text with
    // speedLimit true and maxUpSpeed 100 gives kind 2, value 1.
    if ((item = cJSON_GetObjectItem(root, "allowNetwork")) != nullptr) {
        kind = 1;
        value = cJSON_IsTrue(item) ? 1 : 0;
    } else if ((item = cJSON_GetObjectItem(root, "speedLimit")) != nullptr) {
        kind = 2;
        // Only the JSON literal true counts as on; the number 1 gives 0.
        value = cJSON_IsTrue(item) ? 1 : 0;
    } else if ((item = cJSON_GetObjectItem(root, "maxUpSpeed")) != nullptr) {
        kind = 3;
        value = item->valueint;
    } else if ((item = cJSON_GetObjectItem(root, "maxDownSpeed")) != nullptr) {
        kind = 4;
        value = item->valueint;
    }
    // mac and value are copies by now, so the tree can be freed before the host's callback runs.
    cJSON_Delete(root);
    sta_cbs.sta_cmd_cb(kind, mac, value);
    return 0;
}
