// Verified file downloads and picture downloads over the one-call HTTP
// interface. The file is never held whole: only the caller-sized work
// buffer exists, the SHA-256 runs over the bytes as the callback consumes
// them, and a resumed try asks only for the bytes not yet received.
#include "iot_httpc_download.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include <algorithm>

#include "http_inf.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

constexpr int kFileTries = 8;
constexpr int kPicTries = 2;

struct httpc_getfile_ctx_s {
    void *ctx;
    httpc_getfile_data_cb cb;
    u32 recv_this_try;
    u32 offset;
    u32 total_len;
    u32 buf_size;
    u8 *buf;
    u32 buffered;
    u32 consumed;
    bool cb_failed;  // the callback refused data: no further try
    mbedtls_sha256_context sha;
};

struct httpc_getpic_ctx_s {
    void *ctx;
    httpc_getpic_data_cb cb;
    u8 *buf;
    u32 buf_size;
    u32 received;
};

u32 retry_pause_ms()
{
    const i64 ms = vexo::settings::num(vexo::settings::Key::HttpDownloadRetryMs);
    return ms < 0 || ms > INT32_MAX ? 5000u : static_cast<u32>(ms);
}

// An answer other than 2xx carries an error page, never file data: it does
// not reach a data callback and the download fails with the status, negated.
i32 refused_status(const http_inf_resp_s *resp)
{
    const u32 status = resp->status_code;
    if (status >= 200 && status < 300) {
        return OPRT_OK;
    }
    PR_ERR("download answered %u", static_cast<unsigned>(status));
    return status >= 100 && status <= 999 ? -static_cast<i32>(status) : OPRT_COM_ERROR;
}

// A 4xx does not change on asking again.
bool is_final_status(i32 rc)
{
    return rc <= -400 && rc > -500;
}

i32 __httpc_getfile_cb(http_inf_resp_s *resp)
{
    auto *gf = static_cast<httpc_getfile_ctx_s *>(resp->user);
    const i32 refused = refused_status(resp);
    if (refused != OPRT_OK) {
        return refused;
    }
    if (resp->is_chunked != 0) {
        PR_ERR("chunked answer refused");
        return OPRT_COM_ERROR;
    }
    // This try asked for the rest of a file of known length; a body that
    // ends at the server's close is read that far (or to the close when the
    // length is not known).
    const u32 asked = gf->total_len > gf->offset ? gf->total_len - gf->offset : 0;
    const bool until_close = resp->session->until_close != 0;
    const auto more = [&] {
        return until_close ? asked == 0 || gf->recv_this_try < asked : gf->recv_this_try < resp->content_len;
    };
    i32 ret = OPRT_OK;
    while (more()) {
        u32 got = 0;
        if (gf->buffered == gf->buf_size) {
            PR_DEBUG("gf->len == gf->buf_off %u", static_cast<unsigned>(gf->buffered));
        } else {
            u32 room = gf->buf_size - gf->buffered;
            if (until_close && asked != 0) {
                room = std::min(room, asked - gf->recv_this_try);
            }
            const i32 n = resp->recv(resp->session, gf->buf + gf->buffered, room);
            if (n < 0) {
                PR_ERR("socket rev err:%d", n);
                ret = HTTPC_READ_FAILED;
                break;
            }
            if (n == 0) {
                if (!until_close) {
                    PR_ERR("socket rev empty");
                }
                break;
            }
            got = static_cast<u32>(n);
        }
        const u32 len = gf->buffered + got;
        u32 remain = 0;
        const i32 handled = gf->cb(gf->ctx, gf->total_len, gf->consumed, gf->buf, len, &remain);
        if (handled != 0) {
            PR_ERR("data handle err:%d", handled);
            gf->cb_failed = true;
            ret = handled;
            break;
        }
        remain = std::min(remain, len);
        const u32 used = len - remain;
        if (got == 0 && used == 0) {
            // A full buffer of which nothing is taken would be offered for
            // ever without reading.
            PR_ERR("data callback takes nothing of a full buffer");
            ret = OPRT_COM_ERROR;
            break;
        }
        mbedtls_sha256_update_ret(&gf->sha, gf->buf, used);
        gf->consumed += used;
        memmove(gf->buf, gf->buf + used, remain);
        gf->buffered = remain;
        gf->recv_this_try += got;
    }
    if (ret != OPRT_OK) {
        return ret;
    }
    // Fewer bytes than the answer announced, or than the file has left,
    // is a short download whatever length the server gave.
    const u32 need = std::max(resp->content_len, asked);
    if (gf->recv_this_try < need) {
        PR_ERR("Content Is Not Enough %u %u", static_cast<unsigned>(gf->recv_this_try),
               static_cast<unsigned>(need));
        return HTTPC_CONTENT_NOT_ENOUGH;
    }
    return OPRT_OK;
}

// The tries of one download; 0 once the whole file went through.
i32 fetch_with_retries(const char *url, httpc_getfile_ctx_s *gf)
{
    u32 remaining = gf->total_len;
    i32 ret = OPRT_COM_ERROR;
    for (int attempt = 0; attempt < kFileTries; ++attempt) {
        gf->recv_this_try = 0;
        ret = http_inf_client_get_file(url, __httpc_getfile_cb, gf, gf->offset, remaining);
        if (ret == OPRT_OK) {
            return OPRT_OK;
        }
        if (ret == HTTP_INF_RANGE_REFUSED) {
            if (gf->offset != 0) {
                // The whole file again would hand its first bytes to the
                // callback a second time.
                PR_ERR("range refused after %u bytes", static_cast<unsigned>(gf->offset));
                return ret;
            }
            PR_NOTICE("Server Not Support Range Mode.");
            gf->recv_this_try = 0;
            return http_inf_client_get(url, __httpc_getfile_cb, gf);
        }
        if (gf->cb_failed || is_final_status(ret)) {
            return ret;
        }
        if (gf->recv_this_try > remaining) {
            // Without a known length (or past it) there is no range to resume.
            PR_ERR("cannot resume after %u bytes of %u", static_cast<unsigned>(gf->recv_this_try),
                   static_cast<unsigned>(remaining));
            return ret;
        }
        PR_ERR("download try %d fail:%d", attempt + 1, ret);
        if (attempt + 1 < kFileTries) {
            vexo_hal_system_sleep(retry_pause_ms());
        }
        gf->offset += gf->recv_this_try;
        remaining -= gf->recv_this_try;
    }
    return ret;
}

bool check_value(mbedtls_sha256_context *sha, const u8 *key, u32 key_len, u8 check[32])
{
    u8 digest[32];
    char hex[65];
    mbedtls_sha256_finish_ret(sha, digest);
    hex2str(hex, digest, sizeof(digest));
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_len,
                           reinterpret_cast<const unsigned char *>(hex), 64, check) == 0;
}

i32 __httpc_getpic_cb(http_inf_resp_s *resp)
{
    auto *gp = static_cast<httpc_getpic_ctx_s *>(resp->user);
    const i32 refused = refused_status(resp);
    if (refused != OPRT_OK) {
        return refused;
    }
    if (resp->is_chunked != 0) {
        PR_ERR("chunked answer refused");
        return OPRT_COM_ERROR;
    }
    // A body that ends at the server's close is read to the close.
    const bool until_close = resp->session->until_close != 0;
    i32 ret = OPRT_OK;
    while (until_close || gp->received < resp->content_len) {
        if (gp->received == gp->buf_size) {
            u8 probe = 0;
            if (until_close && resp->recv(resp->session, &probe, 1) == 0) {
                break;  // the picture fills the buffer exactly
            }
            PR_ERR("socket rev error %d", HTTPC_READ_FAILED);
            ret = HTTPC_READ_FAILED;
            break;
        }
        const i32 n = resp->recv(resp->session, gp->buf + gp->received, gp->buf_size - gp->received);
        if (n < 0) {
            PR_ERR("socket rev error %d", n);
            ret = HTTPC_READ_FAILED;
            break;
        }
        if (n == 0) {
            if (!until_close) {
                PR_ERR("socket rev empty this time");
            }
            break;
        }
        gp->received += static_cast<u32>(n);
    }
    if (gp->cb != nullptr) {
        const i32 handled = gp->cb(gp->ctx, gp->buf, gp->received);
        if (handled != OPRT_OK) {
            PR_ERR("download err: %d", handled);
            return handled;
        }
    }
    if (gp->received < resp->content_len) {
        PR_ERR("Content Is Not Enough %u %u", static_cast<unsigned>(gp->received),
               static_cast<unsigned>(resp->content_len));
        return HTTPC_CONTENT_NOT_ENOUGH;
    }
    // Without a length only the read tells a cut (or an oversized) picture
    // from a whole one, whatever the callback made of the bytes.
    return ret;
}

}  // namespace

extern "C" {

VEXO_API i32 httpc_get_file_v10(const char *url, u32 buf_size, httpc_getfile_data_cb cb, void *ctx,
                                u32 total_len, const u8 *hmac_key, u32 key_len, u8 check[32])
{
    if (url == nullptr || buf_size == 0 || cb == nullptr || hmac_key == nullptr || check == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    if (buf_size > UINT32_MAX - sizeof(httpc_getfile_ctx_s)) {
        PR_ERR("malloc fail:%u", static_cast<unsigned>(buf_size));
        return OPRT_MALLOC_FAILED;
    }
    auto *gf =
        static_cast<httpc_getfile_ctx_s *>(Malloc(static_cast<u32>(sizeof(httpc_getfile_ctx_s) + buf_size)));
    if (gf == nullptr) {
        PR_ERR("malloc fail:%u", static_cast<unsigned>(buf_size));
        return OPRT_MALLOC_FAILED;
    }
    memset(gf, 0, sizeof(*gf));
    gf->ctx = ctx;
    gf->cb = cb;
    gf->total_len = total_len;
    gf->buf_size = buf_size;
    gf->buf = reinterpret_cast<u8 *>(gf + 1);
    mbedtls_sha256_init(&gf->sha);
    mbedtls_sha256_starts_ret(&gf->sha, 0);
    i32 ret = fetch_with_retries(url, gf);
    if (ret == OPRT_OK && !check_value(&gf->sha, hmac_key, key_len, check)) {
        ret = OPRT_COM_ERROR;
    }
    mbedtls_sha256_free(&gf->sha);
    Free(gf);
    return ret;
}

VEXO_API i32 httpc_get_pic(const char *url, httpc_getpic_data_cb cb, void *ctx)
{
    if (url == nullptr) {
        PR_ERR("url null");
        return OPRT_INVALID_PARM;
    }
    auto *gp = static_cast<httpc_getpic_ctx_s *>(Malloc(sizeof(httpc_getpic_ctx_s) + HTTPC_PIC_MAX));
    if (gp == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    memset(gp, 0, sizeof(*gp));
    gp->ctx = ctx;
    gp->cb = cb;
    gp->buf = reinterpret_cast<u8 *>(gp + 1);
    gp->buf_size = HTTPC_PIC_MAX;
    i32 ret = OPRT_COM_ERROR;
    for (int attempt = 0; attempt < kPicTries; ++attempt) {
        gp->received = 0;
        ret = http_inf_client_get(url, __httpc_getpic_cb, gp);
        if (ret == OPRT_OK || is_final_status(ret)) {
            break;
        }
        if (attempt + 1 < kPicTries) {
            vexo_hal_system_sleep(retry_pause_ms());
        }
    }
    Free(gp);
    return ret;
}

}  // extern "C"
