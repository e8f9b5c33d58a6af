// Decrypted cloud messages on the cloud session's receive path: the member
// checks, the time and "ackId" handling, protocol dispatch and the
// extension dispatcher by request type. Input: the plain JSON text that the
// cloud would encrypt; it is wrapped here as a valid 2.2 payload under the
// local key, so every input reaches the message checks.
#include <stdint.h>
#include <string.h>

#include <string>

#include "com_protocol.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "mqc_app_priv.h"
#include "platform_tables.h"
#include "runtime_base.h"
#include "vexo_aes.h"
#include "vexo_crc.h"

namespace
{

constexpr char kLocalKey[] = "LOCALKEY-fuzz-01";

void quiet_output(const char *) {}

const os_output_intf_s kQuiet{quiet_output, nullptr, nullptr};

void read_cfg(com_protocol_cfg_s *cfg)
{
    memcpy(cfg->pv, "2.2", 4);
    memcpy(cfg->lpv, "3.3", 4);
    memcpy(cfg->lckey, kLocalKey, sizeof kLocalKey);
}

volatile u32 g_seen;

i32 count_root(cJSON *root)
{
    g_seen = g_seen + (cJSON_GetObjectItem(root, "data") != nullptr ? 1 : 0);
    return 0;
}

i32 count_data(cJSON *data)
{
    g_seen = g_seen + (cJSON_IsObject(data) ? 1 : 0);
    return 0;
}

void put_be32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

bool setup()
{
    vexo_test::start_runtime_base();
    vexo_test::install_table(INTF_OUTPUT, &kQuiet);
    com_protocol_set_cfg_reader(read_cfg);
    mqc_app_init();
    mqc_app_register_cb(5, count_root);
    mqc_app_register_cb(22, [](cJSON *root) { return count_root(root); });
    mqc_sdk_reg_ext_proto("sigQry", count_data);
    mqc_app_reg_ext_proto("sigQry", count_data);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setup();
    (void)ready;
    if (size == 0 || size > 4096) {
        return 0;
    }
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    if (aes128_ecb_encode(data, static_cast<i32>(size), &cipher, &cipher_len,
                          reinterpret_cast<const u8 *>(kLocalKey)) != 0) {
        return 0;
    }
    std::string payload(PV22_LPV32_HEAD_LEN + cipher_len + 1, '\0');
    u8 *p = reinterpret_cast<u8 *>(&payload[0]);
    memcpy(p, "2.2", 3);
    put_be32(p + 7, 1);
    put_be32(p + 11, 2);
    memcpy(p + PV22_LPV32_HEAD_LEN, cipher, cipher_len);
    aes_free_data(cipher);
    const u32 len = PV22_LPV32_HEAD_LEN + cipher_len;
    put_be32(p + 3, hash_crc32i_total(p + 7, len - 7));
    vexo::mqc::recv_payload(&payload[0], static_cast<i32>(len));
    return 0;
}
