// parse_data_with_cmd on arbitrary bytes, in every direction and version,
// with the replay check on or off; and, for inputs marked so, a pack of the
// input as JSON whose parse must give back exactly the plain text.
//
// Input: byte 0 selects the mode, the rest is the payload (or JSON text).
//   bits 0-2: variant (0 2.1, 1 2.2, 2 3.1, 3 3.2, 4 3.3, 5-7 direction 2)
//   bit 3:    time check on (parse mode)
//   bit 4:    round trip: pack the rest, parse the result
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "com_protocol.h"
#include "mem_pool.h"
#include "mqc_replay.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

constexpr u32 kNow = 1700000000;

struct variant_s {
    u8 cmd;
    const char *version;
    bool text_form;
};

constexpr variant_s kVariants[8] = {
    {COM_PROTOCOL_CMD_MQ, "2.1", true},
    {COM_PROTOCOL_CMD_MQ, "2.2", false},
    {COM_PROTOCOL_CMD_LAN, "3.1", true},
    {COM_PROTOCOL_CMD_LAN, "3.2", false},
    {COM_PROTOCOL_CMD_LAN, "3.3", false},
    {2, "2.2", false},
    {2, "3.3", false},
    {3, "2.1", true},
};

const variant_s *s_variant = &kVariants[0];

void read_cfg(com_protocol_cfg_s *cfg)
{
    std::strcpy(cfg->pv, s_variant->cmd == COM_PROTOCOL_CMD_MQ ? s_variant->version : "2.2");
    std::strcpy(cfg->lpv, s_variant->cmd == COM_PROTOCOL_CMD_LAN ? s_variant->version : "3.3");
    std::strcpy(cfg->lckey, "0123456789abcdef");
}

void discard(const char *) {}

void start()
{
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    vexo_os_intf_init();
    CreateLogManageAndInit(LOG_LEVEL_TRACE, 1024, discard);
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_TRACE);  // every format of the codec runs
    com_protocol_set_cfg_reader(read_cfg);
}

// The text a parse of the packed json must give back.
std::string expected_plain(const variant_s &v, const std::string &json, i32 sequence)
{
    const std::string t = std::to_string(kNow);
    const std::string s = v.text_form ? ",\"s\":" + std::to_string(sequence) : "";
    std::string plain;
    if (v.cmd == COM_PROTOCOL_CMD_MQ) {
        plain = "{\"protocol\":4,\"t\":" + t + ",\"data\":" + json + s + "}";
    } else {
        // An empty object gains its first member without a comma.
        const std::string head = json.substr(0, json.rfind('}'));
        const size_t last = head.find_last_not_of(" \t\r\n");
        const bool empty = last != std::string::npos && head[last] == '{';
        plain = head + (empty ? "" : ",") + "\"t\":" + t + s + "}";
    }
    if (v.text_form) {
        const size_t pad = 16 - plain.size() % 16;
        plain.append(pad, static_cast<char>(pad));
    }
    return plain;
}

// The text as cJSON prints it when it is one JSON object (then valid JSON
// by construction), else "".
std::string printed_object(const std::string &json)
{
    cJSON *obj = cJSON_ParseWithOpts(json.c_str(), nullptr, 1);
    std::string out;
    if (cJSON_IsObject(obj)) {
        char *text = cJSON_PrintUnformatted(obj);
        out = text != nullptr ? text : "";
        cJSON_free(text);
    }
    cJSON_Delete(obj);
    return out;
}

// A binary form's parse counts a sequence only for a JSON object, so its
// round trip packs the input as cJSON prints it when it is one; any other
// input may be refused, but what a parse gives back must still be exact.
void round_trip(const std::string &input)
{
    const std::string object = s_variant->text_form ? input : printed_object(input);
    const bool must_parse = s_variant->text_form || !object.empty();
    const std::string &json = object.empty() ? input : object;
    constexpr i32 kSequence = 77;
    mqc_set_time_check(0);
    uni_time_set_posix(kNow, TIME_SOURCE_CLOUD);
    u8 *packed = nullptr;
    i32 packed_len = 0;
    const i32 rc = pack_data_with_cmd(s_variant->cmd, json.c_str(), 4, kSequence, &packed, &packed_len);
    const bool lan_without_brace =
        s_variant->cmd == COM_PROTOCOL_CMD_LAN && json.find('}') == std::string::npos;
    if (s_variant->cmd > COM_PROTOCOL_CMD_MQ || lan_without_brace) {
        if (rc != -1 || packed != nullptr) {
            std::abort();
        }
        return;
    }
    if (rc != 0) {
        std::abort();
    }
    std::vector<char> wire(packed, packed + packed_len);
    wire.push_back('\0');
    Free(packed);
    char *text = nullptr;
    if (parse_data_with_cmd(s_variant->cmd, wire.data(), static_cast<u32>(packed_len), &text) != 0) {
        if (must_parse) {
            std::abort();
        }
        return;
    }
    const bool same = expected_plain(*s_variant, json, kSequence) == text;
    Free(text);
    if (!same) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size == 0) {
        return 0;
    }
    const u8 mode = data[0];
    s_variant = &kVariants[mode & 7];
    if ((mode & 0x10) != 0) {
        // The JSON text ends at the first NUL, as a C caller's would.
        round_trip(std::string(reinterpret_cast<const char *>(data) + 1, size - 1).c_str());
        return 0;
    }
    mqc_replay_init();
    mqc_set_time_check((mode & 0x08) != 0 ? 1 : 0);
    // Received payloads come followed by a NUL.
    std::vector<char> payload(data + 1, data + size);
    payload.push_back('\0');
    char *text = nullptr;
    const i32 rc = parse_data_with_cmd(s_variant->cmd, payload.data(), static_cast<u32>(size - 1), &text);
    if ((rc == 0) != (text != nullptr)) {
        std::abort();
    }
    if (text != nullptr) {
        (void)std::strlen(text);  // terminated within its buffer
        Free(text);
    }
    return 0;
}
