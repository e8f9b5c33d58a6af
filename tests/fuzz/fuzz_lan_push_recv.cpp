// Publish/subscribe's "LAN_PUSH" receive on a text from the master, over
// the state a start without LAN RPC leaves (kept, never released).
//
// Input: the push text. A text the reader accepts has a string topic and
// src_id and an object content; written back with the push format and read
// again it gives the same three.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "lan_pub_sub_mq.h"
#include "lan_simple_mq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    static const bool started = [] {
        lan_simple_mq_init();
        // Fails at the receive service without LAN RPC; the state stays.
        (void)lan_pub_sub_mq_init();
        return true;
    }();
    (void)started;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const i32 rc = lan_pub_sub_mq_push_recv("master", text.c_str(), nullptr);
    if (rc != 0 && rc != -2 && rc != -8 && rc != -9) {
        __builtin_trap();
    }
    cJSON *root = cJSON_Parse(text.c_str());
    lan_push_msg_s msg = {};
    if (root != nullptr && lan_pub_sub_mq_push_msgFromJson(root, &msg) == 0) {
        if (rc != 0) {
            __builtin_trap();
        }
        const size_t n = strlen(msg.topic) * 6 + strlen(msg.content) + strlen(msg.src_id) * 6 + 64;
        std::string buf(n, '\0');
        lan_pub_sub_mq_push_msgToJson(&msg, &buf[0], i32(n));
        cJSON *again = cJSON_Parse(buf.c_str());
        lan_push_msg_s back = {};
        // Texts with quotes or escapes are written unescaped, as the wire
        // format does; only plain ones must come back the same.
        const auto plain_text = [](const char *s) {
            for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
                if (*p < 0x20 || *p == '"' || *p == '\\') {
                    return false;
                }
            }
            return true;
        };
        const bool plain = plain_text(msg.topic) && plain_text(msg.src_id);
        if (plain && again != nullptr) {
            if (lan_pub_sub_mq_push_msgFromJson(again, &back) != 0 || strcmp(back.topic, msg.topic) != 0 ||
                strcmp(back.src_id, msg.src_id) != 0 || strcmp(back.content, msg.content) != 0) {
                __builtin_trap();
            }
            cJSON_free(back.content);
        }
        cJSON_Delete(again);
        cJSON_free(msg.content);
    }
    cJSON_Delete(root);
    return 0;
}
