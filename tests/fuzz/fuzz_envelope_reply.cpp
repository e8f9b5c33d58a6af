// The envelope's answer handling (__httpc_gw_common_cb) on arbitrary
// answers: read in plain or chunked coding, parsed, verified, decrypted and
// mapped to a status. Random bytes rarely carry a valid sign, so inputs
// marked so are wrapped here, with mbedtls directly, into a correctly
// signed and encrypted answer whose decrypted text is the input.
//
// Input: byte 0 selects the mode, the rest is the answer (or inner text).
//   bit 0: chunked reply
//   bit 1: wrap the rest as the inner text of a signed, encrypted answer
//   bit 2: announce a content length longer than the data
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "iot_httpc.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

const char *const kKey = "fuzz-key-0123456789";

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
    SetLogManageAttr(LOG_LEVEL_TRACE);
}

std::string wrap(const std::string &inner)
{
    unsigned char key[16];
    memcpy(key, kKey, 16);
    std::string plain = inner;
    const size_t pad = 16 - plain.size() % 16;
    plain.append(pad, static_cast<char>(pad));
    std::string enc(plain.size(), '\0');
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    for (size_t i = 0; i < plain.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, reinterpret_cast<const unsigned char *>(plain.data() + i),
                              reinterpret_cast<unsigned char *>(&enc[i]));
    }
    mbedtls_aes_free(&aes);
    std::string b64(4 * (enc.size() / 3 + 2), '\0');
    size_t n = 0;
    mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&b64[0]), b64.size(), &n,
                          reinterpret_cast<const unsigned char *>(enc.data()), enc.size());
    b64.resize(n);
    const std::string input = "result=" + b64 + "||t=1700000000||" + kKey;
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(input.data()), input.size(), d);
    char sign[17];
    for (int i = 0; i < 8; ++i) {
        snprintf(sign + 2 * i, 3, "%02x", d[4 + i]);
    }
    return "{\"result\":\"" + b64 + "\",\"t\":1700000000,\"sign\":\"" + sign + "\"}";
}

struct Source {
    std::string data;
    size_t at = 0;
};
Source g_source;

i32 fuzz_recv(http_session_s *, u8 *buf, u32 len)
{
    const size_t n = std::min<size_t>(len, g_source.data.size() - g_source.at);
    memcpy(buf, g_source.data.data() + g_source.at, n);
    g_source.at += n;
    return static_cast<i32>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size == 0) {
        return 0;
    }
    const u8 mode = data[0];
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    g_source.data = (mode & 2) != 0 ? wrap(rest) : rest;
    g_source.at = 0;
    http_inf_resp_s resp = {};
    resp.is_chunked = (mode & 1) != 0;
    resp.content_len = static_cast<u32>(g_source.data.size() + ((mode & 4) != 0 ? 7 : 0));
    resp.recv = fuzz_recv;
    resp.user_data = const_cast<char *>(kKey);
    cJSON *result = nullptr;
    resp.user = &result;
    (void)__httpc_gw_common_cb(&resp);
    cJSON_Delete(result);
    return 0;
}
