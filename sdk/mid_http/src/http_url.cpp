// The URL builder that collects query parameters for the cloud request
// envelope, and the process-wide HTTP-DNS flag.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "http_inf.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace
{

// Collects a URL head and key=value texts in one allocated block, and holds a process-wide flag.
// Head and parameters are appended at the same cursor, so the head has to be filled first. Each
// parameter keeps its own NUL and is reached through a pointer table that lies behind the text in
// the same block.
constexpr u32 kDefaultTextSize = 1024;
constexpr u32 kMaxAllocation = 65536;

std::atomic<i32> g_http_dns_flag{0};

u32 space_left(const http_url_h_s *h)
{
    return h->capacity - static_cast<u32>(h->cursor - h->text);
}

}  // namespace

extern "C" {

VEXO_API http_url_h_s *create_http_url_h(u16 text_size, u8 max_params)
{
    const u32 size = text_size == 0 ? kDefaultTextSize : text_size;
    const u32 table = sizeof(http_param_tbl_s) + sizeof(char *) * max_params;
    const u32 total = sizeof(http_url_h_s) + size + table + alignof(http_param_tbl_s);
    if (total >= kMaxAllocation) {
        PR_ERR("url handle of %u bytes too large", static_cast<unsigned>(total));
        return nullptr;
    }
    auto *h = static_cast<http_url_h_s *>(Malloc(total));
    if (h == nullptr) {
        return nullptr;
    }
    memset(h, 0, total);
    h->capacity = static_cast<u16>(size);
    h->cursor = h->text;
    // Rounds up to the table's alignment: with an alignment of 8, an end of text at 1045 puts the
    // table at 1048. The extra alignof in total pays for this gap.
    const size_t table_at =
        (sizeof(http_url_h_s) + size + alignof(http_param_tbl_s) - 1) & ~(alignof(http_param_tbl_s) - 1);
    h->param_tbl = reinterpret_cast<http_param_tbl_s *>(reinterpret_cast<u8 *>(h) + table_at);
    h->param_tbl->max_cnt = max_params;
    return h;
}

VEXO_API void del_http_url_h(http_url_h_s *h)
{
    Free(h);
}

VEXO_API i32 fill_url_head(http_url_h_s *h, const char *head)
{
    if (h == nullptr || head == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const u32 left = space_left(h);
    // One byte is kept for the NUL; a head that is too long is cut and still reported as success.
    const size_t n = left == 0 ? 0 : strnlen(head, left - 1);
    memcpy(h->cursor, head, n);
    h->cursor[n] = '\0';
    h->used_len = static_cast<u16>(n);
    h->cursor += n;
    return OPRT_OK;
}

VEXO_API i32 fill_url_param(http_url_h_s *h, const char *key, const char *value)
{
    if (h == nullptr || key == nullptr || value == nullptr) {
        return OPRT_INVALID_PARM;
    }
    http_param_tbl_s *tbl = h->param_tbl;
    // The first comparison keeps cursor[-1] inside the text when no head was filled.
    if (tbl->cnt == 0 && (h->cursor == h->text || h->cursor[-1] != '?')) {
        if (space_left(h) < 2) {
            return HTTP_URL_PARAM_NO_ROOM;
        }
        *h->cursor++ = '?';
        *h->cursor = '\0';
        ++h->used_len;
    }
    if (tbl->cnt >= tbl->max_cnt) {
        PR_ERR("url param table full");
        return HTTP_URL_PARAM_TABLE_FULL;
    }
    const u32 left = space_left(h);
    const int n = snprintf(h->cursor, left, "%s=%s", key, value);
    if (n < 0) {
        return OPRT_COM_ERROR;
    }
    // snprintf returns the full length without the NUL: with 10 bytes left, 9 characters fit and
    // 10 do not. A cut text is wiped, and the cursor stays put.
    if (static_cast<u32>(n) + 1 > left) {
        *h->cursor = '\0';
        PR_ERR("url param does not fit");
        return HTTP_URL_PARAM_NO_ROOM;
    }
    tbl->param[tbl->cnt++] = h->cursor;
    // Steps over the NUL, so a=1 and b=2 lie side by side as separate texts, with no "&" between
    // them.
    h->cursor += n + 1;
    return OPRT_OK;
}

VEXO_API void is_http_dns_set(i32 flag)
{
    // Relaxed order is enough for a lone value that publishes no other data.
    g_http_dns_flag.store(flag, std::memory_order_relaxed);
}

VEXO_API i32 is_http_dns_get(void)
{
    return g_http_dns_flag.load(std::memory_order_relaxed);
}

}  // extern "C"
