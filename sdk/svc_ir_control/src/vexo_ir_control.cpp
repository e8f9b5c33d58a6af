// IR commands arrive on the DP engine's command thread; the reports run on
// the host's threads. Keys are minified in place inside the command's tree,
// which the engine owns until the handler returns.
#include "vexo_ir_control.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "mem_pool.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "vexo_base64.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_internal_api.h"
#include "vexo_ir_codec.h"

namespace
{

constexpr u16 kDpControl = 201;
constexpr u8 kDpCode = 202;
constexpr u32 kWorkBytes = 2048;
// Counts u16 slots in the work buffer, so 1024. The decoder writes one fewer at most, and a
// learned code must also stay below this count.
constexpr u16 kMaxDurations = kWorkBytes / 2;
constexpr u32 kBase64Feq = 38000;
constexpr u32 kCapUs = 100000;
constexpr u16 kReportCap = 62000;
constexpr u32 kReportTimeoutS = 3;
// A learned code takes two bytes per duration, so its report has an even length; this odd length
// keeps the error report distinguishable by size.
constexpr u32 kErrorReportLen = 9;
constexpr i32 kErrParam = -2;
constexpr i32 kErrNoMem = -3;
constexpr i32 kErrJson = -8;
constexpr int kKeys = 4;

// Host threads may report errors at once; they may then share a value.
std::atomic<u8> g_error_count{0};

// Owns a Malloc block for the scope.
class Block
{
public:
    explicit Block(u32 size) : p_(Malloc(size))
    {
        if (p_ != nullptr) {
            memset(p_, 0, size);
        }
    }
    ~Block() { Free(p_); }
    // Copying is ruled out because two owners would free the same block twice.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    void *get() const { return p_; }

private:
    void *p_;
};

// The carrier's cycles as microseconds, capped; a code value holds at most
// 65535, so longer pauses are sent at that length.
u16 to_code_value(u64 us)
{
    // Takes u64 because a low carrier makes large values: 65535 cycles at 10 Hz are 6553500000 us,
    // beyond 32 bits. 3000 cycles at 38000 Hz give 78947 us and leave here as 65535.
    if (us > kCapUs) {
        us = kCapUs;
    }
    return static_cast<u16>(us > 0xFFFF ? 0xFFFF : us);
}

// Turns one key text into a code. Its first character picks the form: '0' is codec text that needs
// the head, '1' is Base64 of microsecond values. Fills everything but the delay, which the caller
// sets. On an error code.code is still null, and the caller releases the whole array.
i32 build_code(char *key, const char *head, ir_code_s &code)
{
    const char kind = key[0];
    // An empty key has no kind character to skip; stepping over it would leave the string.
    char *rest = kind != '\0' ? key + 1 : key;
    // Shortens the text in place, so the length must be taken afterwards.
    cJSON_Minify(rest);
    const size_t text_len = strlen(rest);
    // Base64 may carry more than the work buffer takes; decode into room for
    // all of it, then refuse what is too long.
    const u32 b64_room = static_cast<u32>(3 * ((text_len + 3) / 4));
    // 2732 Base64 characters may give 3 * 683 = 2049 bytes, so the block grows to that size. A '0'
    // key keeps 2048 bytes, the 1024 slots promised to the decoder below.
    const u32 work_size = kind != '0' && b64_room > kWorkBytes ? b64_room : kWorkBytes;
    Block work(work_size);
    if (work.get() == nullptr) {
        PR_ERR("malloc failed!");
        return kErrNoMem;
    }
    // Two views of one block: the decoder fills it with native u16 values, Base64 with bytes that
    // are paired up later, high byte first.
    u16 *d = static_cast<u16 *>(work.get());
    u8 *bytes = static_cast<u8 *>(work.get());
    u32 len = 0;
    if (kind != '0') {
        const i32 n = vexo_base64_decode(rest, bytes);
        if (n > static_cast<i32>(kWorkBytes)) {
            PR_ERR("ir key too long:%d bytes", n);
            return kErrParam;
        }
        // A trailing odd byte is dropped: 5 bytes make 2 durations. A result of 0 or less makes an
        // empty code.
        len = n > 0 ? static_cast<u32>(n) / 2 : 0;
        code.feq = kBase64Feq;
        code.send_count = 1;
    } else {
        if (head == nullptr) {
            PR_ERR("head null");
            return kErrParam;
        }
        u16 freq = 0;
        u8 sc = 0;
        len = vexo_ir_decode(head, rest, d, kMaxDurations, &sc, &freq);
        // The decoder stores the frequency before it looks at the key, so this tests the head
        // alone. It also keeps the division below from dividing by 0. A key that decodes to
        // nothing still passes, with length 0.
        if (freq == 0) {
            PR_ERR("ir head frequency 0");
            return kErrParam;
        }
        code.send_count = sc;
        code.feq = static_cast<u32>(freq) * 10;
    }
    code.code_len = static_cast<u16>(len);
    PR_DEBUG("send_count:%d code_len:%d feq:%u", code.send_count, code.code_len, static_cast<unsigned>(code.feq));
    // The 2 extra bytes keep the request above zero for an empty code, so a null result does mean
    // that memory ran out.
    code.code = static_cast<u16 *>(Malloc(len * 2 + 2));
    if (code.code == nullptr) {
        PR_ERR("malloc failed!");
        return kErrNoMem;
    }
    if (kind != '0' && kind != '1') {
        PR_ERR("unkown mode:%d", kind);
    }
    for (u32 k = 0; k < len; ++k) {
        u64 us = 0;
        if (kind == '0') {
            // Head durations count carrier cycles: 342 cycles at 38000 Hz are 9000 us. The product
            // needs 64 bits, and the division rounds down, so 21 cycles become 552 us.
            us = static_cast<u64>(d[k]) * 1000000u / code.feq;
        } else if (kind == '1') {
            us = static_cast<u64>(bytes[2 * k]) << 8 | bytes[2 * k + 1];
        }
        code.code[k] = to_code_value(us);
    }
    return 0;
}

// Builds a code for each of key1 to key4 that is present and hands them over as one array. It is
// all or nothing: one bad key frees the codes already built and nothing is sent.
i32 send_ir(const cJSON *root)
{
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(root, "type");
    const cJSON *delay = cJSON_GetObjectItemCaseSensitive(root, "delay");
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(root, "head");
    cJSON *keys[kKeys] = {};
    u8 key_num = 0;
    for (int k = 0; k < kKeys; ++k) {
        char name[8];
        snprintf(name, sizeof(name), "key%d", k + 1);
        cJSON *key = cJSON_GetObjectItemCaseSensitive(root, name);
        if (cJSON_IsString(key) && key->valuestring != nullptr) {
            // Gaps close up: with only key1 and key3 given, key_num is 2 and they fill slots 0 and
            // 1.
            keys[key_num++] = key;
        }
    }
    // A missing or non-numeric type reads as 0, the one type accepted below.
    const int tp = cJSON_IsNumber(type) ? type->valueint : 0;
    const int dl = cJSON_IsNumber(delay) ? delay->valueint : 0;
    if (tp != 0) {
        PR_NOTICE("ir type:%d not support", tp);
        PR_ERR("get ir config error:%d", -1);
        return -1;
    }
    if (key_num == 0) {
        PR_ERR("key_num error");
        PR_ERR("get ir config error:%d", -1);
        return -1;
    }
    PR_DEBUG("type:%d delay:%d key_num:%d", tp, dl, key_num);
    auto *codes = static_cast<ir_code_s *>(Malloc(sizeof(ir_code_s) * key_num));
    if (codes == nullptr) {
        PR_ERR("Malloc error");
        return kErrNoMem;
    }
    // After a failure the whole array is released, including entries not built yet; their code
    // pointers must be null by then, not leftover bytes.
    memset(codes, 0, sizeof(ir_code_s) * key_num);
    const char *head_text = cJSON_IsString(head) ? head->valuestring : nullptr;
    for (u8 k = 0; k < key_num; ++k) {
        codes[k].delay = static_cast<u16>(dl);
        const i32 rt = build_code(keys[k]->valuestring, head_text, codes[k]);
        if (rt != 0) {
            PR_ERR("get ir code error:%d", rt);
            vexo_ir_code_free(codes, key_num);
            return rt;
        }
    }
    // The callback takes ownership, so codes must not be touched after the call. Without a
    // callback they are released here and the command still counts as handled.
    if (ir_cbs.send_cb != nullptr) {
        ir_cbs.send_cb(codes, key_num);
    } else {
        vexo_ir_code_free(codes, key_num);
    }
    return 0;
}

i32 ir_special_dp_cb(u16 dpid, cJSON *value)
{
    if (dpid != kDpControl) {
        return 0;
    }
    PR_DEBUG("start process ir ctl dp...");
    (void)vexo_ir_control(value);
    // DP 201 is reported as taken even when the command failed; the error only reaches the log.
    return OPRT_SF_DP_TAKEN;
}

i32 report_code(const u8 *data, u32 len)
{
    const i32 rt = dev_report_dp_raw_sync_extend(nullptr, kDpCode, data, len, kReportTimeoutS, 1);
    if (rt != 0) {
        PR_ERR("report study ir error:%d", rt);
    }
    return rt;
}

}  // namespace

// Both entries are null until registration, and either may stay null, so test an entry before
// calling it.
VEXO_API ir_cbs_s ir_cbs = {nullptr, nullptr};

VEXO_API i32 vexo_ir_control_register(const ir_cbs_s *cbs)
{
    if (cbs == nullptr) {
        PR_ERR("invalid parm");
        return kErrParam;
    }
    // The hook comes first so that a failed registration leaves the earlier callbacks in place.
    const i32 rt = iot_special_dp_register_cb(ir_special_dp_cb);
    if (rt != 0) {
        PR_ERR("ir special dp register cb error:%d", rt);
        return rt;
    }
    ir_cbs = *cbs;
    PR_NOTICE("ir control ok");
    return 0;
}

namespace
{

// The DP value is a string holding JSON of its own, parsed here into a second tree. Key and head
// texts point into that tree, so it is deleted only after send_ir has turned them into separate
// code arrays. An unknown control word does nothing and returns 0.
i32 control(cJSON *value)
{
    if (!cJSON_IsString(value) || value->valuestring == nullptr) {
        PR_ERR("invalid parm");
        return kErrParam;
    }
    cJSON *root = cJSON_Parse(value->valuestring);
    if (root == nullptr) {
        PR_ERR("json parse fails %s", value->valuestring);
        return kErrJson;
    }
    const cJSON *control = cJSON_GetObjectItemCaseSensitive(root, "control");
    if (!cJSON_IsString(control) || control->valuestring == nullptr) {
        PR_ERR("not found control");
        cJSON_Delete(root);
        return kErrJson;
    }
    PR_DEBUG("control_obj:%s", control->valuestring);
    i32 rt = 0;
    if (strcmp(control->valuestring, "study") == 0 || strcmp(control->valuestring, "study_exit") == 0) {
        const int mode = strcmp(control->valuestring, "study") == 0 ? 0 : 1;
        if (ir_cbs.study_ctl_cb != nullptr) {
            PR_DEBUG("study_ctl_cb mode:%d", mode);
            ir_cbs.study_ctl_cb(mode);
        }
    } else if (strcmp(control->valuestring, "send_ir") == 0) {
        rt = send_ir(root);
    }
    cJSON_Delete(root);
    return rt;
}

}  // namespace

VEXO_API i32 vexo_ir_control(cJSON *value)
{
    const i32 rt = control(value);
    if (rt != 0) {
        PR_ERR("ir control process error:%d", rt);
    }
    return rt;
}

VEXO_API i32 vexo_ir_code_free(ir_code_s *codes, u8 count)
{
    if (codes == nullptr) {
        PR_ERR("invalid parm");
        return kErrParam;
    }
    // The durations go first, since their pointers live in the array freed last. count must be the
    // number given to send_cb.
    for (u8 k = 0; k < count; ++k) {
        Free(codes[k].code);
    }
    Free(codes);
    return 0;
}

VEXO_API i32 vexo_ir_study_code_report(const u16 *durations, u32 count)
{
    if (durations == nullptr) {
        PR_ERR("invalid parm");
        return kErrParam;
    }
    // Accepts at most 1023 durations, 2046 bytes, which also keeps count * 2 below from
    // overflowing. The result is -1 even if the error report gets through.
    if (count == 0 || count >= kMaxDurations) {
        PR_ERR("study code len error:%u", static_cast<unsigned>(count));
        if (ir_cbs.study_ctl_cb != nullptr) {
            PR_NOTICE("study exit");
            ir_cbs.study_ctl_cb(1);
        }
        (void)vexo_ir_study_error_report();
        return -1;
    }
    Block buf(count * 2);
    if (buf.get() == nullptr) {
        PR_ERR("malloc failed!");
        return kErrNoMem;
    }
    u8 *out = static_cast<u8 *>(buf.get());
    for (u32 k = 0; k < count; ++k) {
        // Limits a duration to 62000: 61999 passes unchanged, 65535 becomes 62000 and goes out as
        // the bytes F2 30.
        const u16 v = durations[k] > kReportCap - 1 ? kReportCap : durations[k];
        out[2 * k] = static_cast<u8>(v >> 8);
        out[2 * k + 1] = static_cast<u8>(v);
    }
    return report_code(out, count * 2);
}

VEXO_API i32 vexo_ir_study_error_report(void)
{
    u8 data[kErrorReportLen] = {};
    // Eight zero bytes precede the counter. It starts at 0, wraps from 255 to 0 and advances even
    // when the report fails.
    data[kErrorReportLen - 1] = g_error_count.load();
    const i32 rt = report_code(data, kErrorReportLen);
    g_error_count.fetch_add(1);
    return rt;
}

VEXO_API i32 vexo_ir_study_stat_report(int exit)
{
    char text[64] = {};
    // The raw literals keep their backslashes, so the text holds an escaped quote wherever the
    // inner JSON has a quote. The longer one is 28 characters and fits the buffer.
    snprintf(text, sizeof(text), "%s",
             exit == 0 ? R"({\"control\":\"study\"})" : R"({\"control\":\"study_exit\"})");
    obj_dp_s dp{};
    dp.dpid = kDpControl;
    dp.type = PROP_STR;
    dp.value.dp_str = text;
    return dev_report_dp_json_async(nullptr, &dp, 1);
}
