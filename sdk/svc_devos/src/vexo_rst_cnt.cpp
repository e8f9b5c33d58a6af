// The count survives power loss in a small JSON file; a boot that stays up
// for 5 s clears it, so only quick successive power cycles add up.
#include "vexo_rst_cnt.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "rst_cnt_priv.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_time_queue.h"
#include "uni_uf.h"
#include "vexo_hal.h"

namespace
{

constexpr char kFile[] = "vexo_rst_cnt_key";
// The new count is written here, synced and renamed over kFile: a power cut
// at any moment leaves the old count or the new one, never an emptied file.
constexpr char kTmpFile[] = "vexo_rst_cnt_key.tmp";
constexpr u32 kClearMs = 5000;

std::atomic<u32> g_enabled{0};
std::atomic<u8> g_rst_num{0};
std::atomic<vexo_cnt_rst_cb> g_cb{nullptr};

void timeout_cb(timer_id, void *)
{
    (void)vexo_rst_cnt_set(0);
}

}  // namespace

namespace vexo::devos
{

u8 parse_rst_cnt(const char *buf, size_t len)
{
    if (buf == nullptr) {
        return 0;
    }
    cJSON *root = cJSON_ParseWithLength(buf, strnlen(buf, len));
    if (root == nullptr) {
        return 0;
    }
    const cJSON *cnt = cJSON_GetObjectItemCaseSensitive(root, "cnt");
    u8 v = 0;
    if (cJSON_IsNumber(cnt)) {
        // Low 8 bits; a value outside int's range (or not a number) is 0.
        const double d = cnt->valuedouble;
        v = (d >= -2147483648.0 && d <= 2147483647.0) ? static_cast<u8>(static_cast<i32>(d) & 0xFF) : 0;
    }
    cJSON_Delete(root);
    return v;
}

void rst_cnt_reset_for_test()
{
    g_enabled.store(0);
    g_rst_num.store(0);
    g_cb.store(nullptr);
}

}  // namespace vexo::devos

extern "C" {

VEXO_API u8 vexo_rst_cnt_get(void)
{
    uf_file_t f = ufopen(kFile, "r");
    if (f == nullptr) {
        PR_DEBUG("ufopen fail");
        PR_NOTICE("rst_cnt_get err!");
        return 0;
    }
    char buf[32] = {0};
    const i32 n = ufread(f, buf, sizeof(buf) - 1);
    ufclose(f);
    if (n <= 0) {
        PR_ERR("ufread err:%d", n);
        PR_NOTICE("rst_cnt_get err!");
        return 0;
    }
    PR_DEBUG("get_buf:%s", buf);
    return vexo::devos::parse_rst_cnt(buf, static_cast<size_t>(n));
}

VEXO_API i32 vexo_rst_cnt_set(u8 count)
{
    char buf[32];
    const int len = snprintf(buf, sizeof(buf), "{\"cnt\":%d}", count);
    PR_DEBUG("rst_cnt_set:%s", buf);
    file_handle f = vexo_hal_fopen(kTmpFile, "w");
    if (f == nullptr) {
        PR_ERR("ufopen err");
        return OPRT_COM_ERROR;
    }
    const i32 n = vexo_hal_fwrite(buf, len, f);
    const i32 synced = n == len ? vexo_hal_fsync(f) : OPRT_COM_ERROR;
    const i32 closed = vexo_hal_fclose(f);
    if (n != len || synced != OPRT_OK || closed != 0) {
        PR_ERR("ufwrite fail:%d", n);
        (void)vexo_hal_fs_remove(kTmpFile);
        return OPRT_COM_ERROR;
    }
    if (vexo_hal_fs_rename(kTmpFile, kFile) != 0) {
        PR_ERR("rename fail");
        (void)vexo_hal_fs_remove(kTmpFile);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_set_cnt_rst_mode(u8 rst_num, vexo_cnt_rst_cb cb)
{
    if (rst_num < 2) {
        PR_ERR("rst_num invalid");
        return OPRT_INVALID_PARM;
    }
    g_rst_num.store(rst_num);
    g_cb.store(cb);
    g_enabled.store(1);
    PR_NOTICE("set_cnt_rst_mode %d ok.", rst_num);
    return OPRT_OK;
}

VEXO_API void vexo_cnt_rst_judge(void)
{
    if (g_enabled.load() == 0) {
        return;
    }
    u8 count = vexo_rst_cnt_get();
    if (vexo_hal_system_get_rst_info() == 0) {
        count = static_cast<u8>(count + 1);
    }
    if (count < g_rst_num.load()) {
        (void)vexo_rst_cnt_set(count);
        timer_id id = 0;
        i32 rc = sys_add_timer(timeout_cb, nullptr, &id);
        if (rc == OPRT_OK) {
            rc = sys_start_timer(id, kClearMs, TIMER_ONCE);
        }
        if (rc != OPRT_OK) {
            PR_ERR("add timer err:%d", rc);
        }
        return;
    }
    (void)vexo_rst_cnt_set(0);
    if (auto cb = g_cb.load()) {
        cb();
    }
}

}  // extern "C"
