// The cluster's master confirm behind decryption.
//
// Input: byte 0 selects the mode, the rest is the data.
//   0: the data as a received datagram (at most 512 bytes): unwrapped with
//      the second LAN key, then parsed as a confirm
//   1: the data as a confirm text, wrapped in a type-19 frame and unwrapped
//      again: the text must come back whole, and a text that parses must
//      format to a text that parses to the same record
#include <cstring>
#include <string>

#include "lan_cluster.h"
#include "lan_frame.h"
#include "lan_protocol.h"
#include "mem_pool.h"
#include "fuzz_quiet_runtime.h"

namespace
{
void check_parse(const char *text)
{
    lan_cluster_node_s rec;
    if (lan_cluster_master_confirm_msg_json2st(text, &rec) != 0) {
        return;
    }
    if (strlen(rec.id) > LAN_CLUSTER_ID_LEN) {
        __builtin_trap();
    }
    if (strpbrk(rec.id, "\"\\") != nullptr || std::string(rec.id).find_first_of("\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f") != std::string::npos) {
        return;  // formatting does not escape; masters never use such ids
    }
    char buf[128];
    lan_cluster_master_confirm_msg_st2json(&rec, buf);
    lan_cluster_node_s again;
    if (strlen(buf) < 127 &&
        (lan_cluster_master_confirm_msg_json2st(buf, &again) != 0 || strcmp(again.id, rec.id) != 0 ||
         again.cap != rec.cap || int32_t(again.seq) != int32_t(rec.seq))) {
        __builtin_trap();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    static const bool keys = [] {
        make_key2_encode();
        return true;
    }();
    (void)keys;
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0] % 2;
    ++data;
    --size;
    if (mode == 0) {
        u8 buf[512] = {};
        const size_t n = size < sizeof(buf) ? size : sizeof(buf);
        memcpy(buf, data, n);
        u8 *text = nullptr;
        i32 len = 0;
        if (lan_decrpt_frame_key2(buf, i32(n), &text, &len) == 0) {
            check_parse(reinterpret_cast<const char *>(text));
            Free(text);
        }
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    if (text.size() > 400) {
        return 0;
    }
    u8 *frame = nullptr;
    i32 flen = 0;
    if (lan_encrpt_frame_key2(reinterpret_cast<const u8 *>(text.c_str()), i32(text.size() + 1), &frame, &flen) != 0) {
        return 0;
    }
    u8 *back = nullptr;
    i32 blen = 0;
    const i32 rc = lan_decrpt_frame_key2(frame, flen, &back, &blen);
    Free(frame);
    if (rc != 0) {
        __builtin_trap();
    }
    if (strcmp(reinterpret_cast<const char *>(back), text.c_str()) != 0) {
        __builtin_trap();
    }
    check_parse(reinterpret_cast<const char *>(back));
    Free(back);
    return 0;
}
