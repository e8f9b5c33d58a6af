// What the download suites share: firmware files, the expected check
// value computed here with mbedtls from the rule (HMAC-SHA-256 under the
// gateway's secret key of the 64 upper-case hexadecimal digits of the
// file's SHA-256), a recording download sink and an OTA table to hand
// firmware to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "download_check.h"
#include "svc_upgrade.h"
#include "vexo_os_intf.h"

namespace upg_test
{

inline std::string firmware_file(size_t size, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::string file(size, '\0');
    for (char &c : file) {
        c = static_cast<char>(gen());
    }
    return file;
}

inline std::string expected_hmac_hex(const std::string &file, const std::string &key, bool upper)
{
    return vexo_test::download_check_hex(file, key, upper);
}

inline fw_ug_info_s make_fw(const std::string &url, u32 size, const std::string &hmac, u8 tp = 0)
{
    fw_ug_info_s fw{};
    fw.tp = tp;
    snprintf(fw.fw_url, sizeof(fw.fw_url), "%s", url.c_str());
    snprintf(fw.sw_ver, sizeof(fw.sw_ver), "9.9.9");
    fw.file_size = size;
    snprintf(fw.fw_hmac, sizeof(fw.fw_hmac), "%s", hmac.c_str());
    return fw;
}

// A host's data and end callbacks that keep what they saw. keep: bytes
// left unconsumed at the end of every block but the last; fail: the result
// of every block (0 takes it); hold: the first block waits for release().
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
    std::vector<u32> lens;
    u32 keep = 0;
    i32 fail = 0;
    bool hold = false;
    bool held = false;
    bool released = false;
    int calls = 0;
    int offset_errors = 0;
    std::atomic<bool> ended{false};
    std::atomic<i32> result{1};
    std::atomic<int> ends{0};

    static i32 data_cb(const fw_ug_info_s *, u32 total, u32 offset, const u8 *buf, u32 len, u32 *remain,
                       void *user)
    {
        auto *s = static_cast<Sink *>(user);
        std::unique_lock<std::mutex> l(s->mu);
        ++s->calls;
        s->lens.push_back(len);
        if (s->hold && !s->released) {
            s->held = true;
            s->cv.notify_all();
            s->cv.wait(l, [s] { return s->released; });
        }
        if (s->fail != 0) {
            return s->fail;
        }
        if (offset != s->data.size()) {
            ++s->offset_errors;
        }
        const bool last = offset + len == total;
        const u32 keep = last ? 0 : std::min(s->keep, len);
        s->data.append(reinterpret_cast<const char *>(buf), len - keep);
        *remain = keep;
        return 0;
    }
    static void notify_cb(const fw_ug_info_s *, i32 result, void *user)
    {
        auto *s = static_cast<Sink *>(user);
        s->result = result;
        s->ends.fetch_add(1);
        s->ended = true;
    }
    void wait_held()
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [this] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(mu);
        released = true;
        cv.notify_all();
    }
};

// The platform's OTA table: start, data (consuming at most `consume`
// bytes of a block when set) and end are recorded.
struct TestOta {
    std::mutex mu;
    std::vector<u32> starts;
    std::string image;
    std::vector<bool> ends;
    i32 start_result = 0;
    u32 consume = 0;

    static TestOta &get();
    static void install();
    static void uninstall();
    void reset();
};

}  // namespace upg_test
