// The payload codec shared by the cloud session and the LAN control protocol.
// Each call copies the configured version texts and the local key once, picks
// the variant from them and builds or checks the payload in one buffer of its
// final size: the plain text is composed straight into the output and
// encrypted there (the text form then encodes it forward in place). The key's
// AES schedules are made once per thread and key, not at every call.
#include "com_protocol.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

#include "aes_ecb_key.h"
#include "byte_order.h"
#include "json_shape.h"
#include "mem_pool.h"
#include "mqc_replay.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_aes.h"
#include "vexo_base64.h"
#include "vexo_crc.h"
#include "vexo_md5.h"

namespace
{

constexpr u32 kSignLen = sizeof(pv21_lpv31_head_s::sign);
constexpr u32 kVersionLen = sizeof(pv21_lpv31_head_s::version);
// The shortest text-header payload that carries any Base64 text at all.
constexpr u32 kTextHeadMinLen = PV21_LPV31_HEAD_LEN + 1;
// Texts longer than this could overflow the i32 lengths once encoded.
constexpr size_t kMaxDataLen = INT32_MAX / 2;
constexpr u32 kOwnSource = 1;  // the source of every payload packed here

std::atomic<com_protocol_cfg_read_cb> s_cfg_reader{nullptr};

enum class Form { text_head, binary_head };

struct variant_s {
    u8 cmd;
    std::string_view version;
    Form form;
    const char *pack_note;
    const char *parse_note;
};

constexpr variant_s kVariants[] = {
    {COM_PROTOCOL_CMD_MQ, "2.1", Form::text_head, "Data To MQTT AND V=2.1", "Data From MQTT AND V=2.1"},
    {COM_PROTOCOL_CMD_MQ, "2.2", Form::binary_head, "Data To MQTT AND V=2.2", "Data From MQTT AND V=2.2"},
    {COM_PROTOCOL_CMD_LAN, "3.1", Form::text_head, "Data To LAN AND V=3.1", "Data From LAN AND V=3.1"},
    {COM_PROTOCOL_CMD_LAN, "3.2", Form::binary_head, "Data To LAN AND V=3.2", "Data From LAN AND V=3.2"},
    {COM_PROTOCOL_CMD_LAN, "3.3", Form::binary_head, "Data To LAN AND V=3.3", "Data From LAN AND V=3.3"},
};

void wipe(void *p, size_t n)
{
    volatile u8 *b = static_cast<volatile u8 *>(p);
    while (n-- != 0) {
        *b++ = 0;
    }
}

// The configuration of one call: the configured version texts, and the
// configured local key unless the caller brings its own (a session that must
// not touch the gateway's key). The key is wiped from the stack afterwards.
class CfgCopy
{
   public:
    explicit CfgCopy(const char *key)
    {
        com_protocol_cfg_read_cb reader = s_cfg_reader.load(std::memory_order_acquire);
        if (reader != nullptr) {
            reader(&cfg_);
        }
        cfg_.pv[sizeof cfg_.pv - 1] = '\0';
        cfg_.lpv[sizeof cfg_.lpv - 1] = '\0';
        if (key != nullptr) {
            wipe(cfg_.lckey, sizeof cfg_.lckey);
            std::memcpy(cfg_.lckey, key, strnlen(key, sizeof cfg_.lckey - 1));
        }
        cfg_.lckey[sizeof cfg_.lckey - 1] = '\0';
    }
    ~CfgCopy() { wipe(&cfg_, sizeof cfg_); }
    CfgCopy(const CfgCopy &) = delete;
    CfgCopy &operator=(const CfgCopy &) = delete;

    const char *version(u8 cmd) const { return cmd == COM_PROTOCOL_CMD_MQ ? cfg_.pv : cfg_.lpv; }
    const char *sign_prefix(u8 cmd) const { return cmd == COM_PROTOCOL_CMD_MQ ? "pv=" : "lpv="; }
    const char *local_key() const { return cfg_.lckey; }
    const u8 *aes_key() const { return reinterpret_cast<const u8 *>(cfg_.lckey); }

   private:
    com_protocol_cfg_s cfg_{};
};

// The AES schedules of the last key this thread used. The key is the local
// key, which the configuration holds anyway; it is wiped when the thread
// ends.
class ThreadKey
{
   public:
    ThreadKey() = default;
    ~ThreadKey() { key_.wipe(); }
    ThreadKey(const ThreadKey &) = delete;
    ThreadKey &operator=(const ThreadKey &) = delete;

    // The schedules of key16, made when the thread last used another key;
    // nullptr (logged) when they cannot be made.
    vexo::AesEcbKey *of(const u8 *key16)
    {
        if (!key_.holds(key16) && key_.prepare(key16) != OPRT_OK) {
            PR_ERR("aes key cannot be prepared");
            return nullptr;
        }
        return &key_;
    }

   private:
    vexo::AesEcbKey key_{};
};

thread_local ThreadKey t_key;

i32 ecb(const CfgCopy &cfg, bool encrypt, const u8 *in, u32 len, u8 *out)
{
    vexo::AesEcbKey *key = t_key.of(cfg.aes_key());
    if (key == nullptr) {
        return OPRT_COM_ERROR;
    }
    return encrypt ? key->encrypt(in, len, out) : key->decrypt(in, len, out);
}

const char *direction_name(u8 cmd)
{
    return cmd == COM_PROTOCOL_CMD_MQ ? "MQTT" : "LAN";
}

// The variant for the direction's configured version, or nullptr (logged).
const variant_s *select_variant(u8 cmd, const CfgCopy &cfg, bool packing)
{
    const std::string_view configured = cfg.version(cmd);
    for (const variant_s &v : kVariants) {
        if (v.cmd == cmd && v.version == configured) {
            PR_TRACE("%s", packing ? v.pack_note : v.parse_note);
            return &v;
        }
    }
    PR_ERR("%s %s But No Match Parse %s", packing ? "Data To" : "Data From", direction_name(cmd),
           cfg.version(cmd));
    return nullptr;
}

// Counts or writes (when given a buffer) the pieces of a plain text.
class TextSink
{
   public:
    explicit TextSink(char *buf) : buf_(buf) {}
    void put(std::string_view s)
    {
        if (buf_ != nullptr) {
            std::memcpy(buf_ + len_, s.data(), s.size());
        }
        len_ += s.size();
    }
    void put(i64 v)
    {
        char digits[24];
        const auto res = std::to_chars(digits, digits + sizeof digits, v);
        put(std::string_view(digits, static_cast<size_t>(res.ptr - digits)));
    }
    size_t size() const { return len_; }

   private:
    char *buf_;
    size_t len_ = 0;
};

struct plain_args_s {
    u8 cmd;
    bool with_s;            // the sequence travels in "s" (text-header forms)
    bool empty_object;      // LAN: the object has no member yet
    std::string_view data;  // MQTT: the whole text; LAN: up to its last "}"
    i32 protocol;
    u32 t;
    i32 sequence;
};

// MQTT: {"protocol":P,"t":T,"data":D[,"s":S]}. LAN: the caller's object with
// ,"t":T[,"s":S] in place of its last "}" and the brace after them.
size_t compose_plain(const plain_args_s &a, char *buf)
{
    TextSink out(buf);
    if (a.cmd == COM_PROTOCOL_CMD_MQ) {
        out.put("{\"protocol\":");
        out.put(i64{a.protocol});
        out.put(",\"t\":");
        out.put(i64{a.t});
        out.put(",\"data\":");
        out.put(a.data);
    } else {
        out.put(a.data);
        // An empty object gains its first member: no comma before it.
        out.put(a.empty_object ? "\"t\":" : ",\"t\":");
        out.put(i64{a.t});
    }
    if (a.with_s) {
        out.put(",\"s\":");
        out.put(i64{a.sequence});
    }
    out.put("}");
    return out.size();
}

// One packing request as the entry points take it.
struct pack_req_s {
    u8 cmd;
    const char *data;
    i32 protocol;
    i32 sequence;
    bool with_s;
};

// Fills the plain-text arguments; -1 (logged) for a LAN text without "}".
i32 plain_args(const pack_req_s &req, plain_args_s *a)
{
    std::string_view text(req.data);
    if (req.cmd == COM_PROTOCOL_CMD_LAN) {
        const size_t brace = text.rfind('}');
        if (brace == std::string_view::npos) {
            PR_ERR("Find last } fails %d", -1);
            return OPRT_COM_ERROR;
        }
        text = text.substr(0, brace);
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    const bool empty_object = req.cmd == COM_PROTOCOL_CMD_LAN && last != std::string_view::npos && text[last] == '{';
    *a = plain_args_s{req.cmd, req.with_s, empty_object, text, req.protocol, uni_time_get_posix(), req.sequence};
    return OPRT_OK;
}

struct sealed_s {
    u8 *buf;         // head_len bytes left for the caller, then the payload
    u8 *cipher;      // where in buf the cipher text is
    u32 cipher_len;  // the padded length
};

u32 base64_len(u32 n) { return (n + 2) / 3 * 4; }

// Composes the plain text into a new buffer of the payload's final size, pads
// it and encrypts it in place; 0, or the code (logged) with nothing
// allocated. Binary form: head_len bytes, then the cipher text. Text form:
// head_len bytes, room for the cipher text's Base64 and its terminator, with
// the cipher text at the end of that room, from where it is encoded forward
// in place.
i32 seal(const pack_req_s &req, const CfgCopy &cfg, u32 head_len, Form form, sealed_s *out)
{
    plain_args_s args{};
    i32 rc = plain_args(req, &args);
    if (rc != OPRT_OK) {
        return rc;
    }
    const size_t plain_len = compose_plain(args, nullptr);
    const u32 cipher_len = static_cast<u32>(plain_len - plain_len % AES_BLOCK_LEN + AES_BLOCK_LEN);
    const u32 body = form == Form::text_head ? base64_len(cipher_len) + 1 : cipher_len;
    u8 *buf = static_cast<u8 *>(Malloc(head_len + body));
    if (buf == nullptr) {
        PR_ERR("Malloc Fails %d", static_cast<i32>(head_len + body));
        return OPRT_MALLOC_FAILED;
    }
    u8 *plain = buf + head_len + body - cipher_len;
    compose_plain(args, reinterpret_cast<char *>(plain));
    aes_pkcs7padding_buffer(plain, static_cast<i32>(plain_len));
    rc = ecb(cfg, true, plain, cipher_len, plain);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", rc);
        wipe(plain, cipher_len);
        Free(buf);
        return rc;
    }
    *out = sealed_s{buf, plain, cipher_len};
    return OPRT_OK;
}

// Decrypts len cipher bytes into out (len + 1 bytes) and terminates the
// plain text; 0 or the AES code (logged). A length that is not a positive
// multiple of the block is refused with -2.
i32 decrypt_cipher(const u8 *cipher, u32 len, u8 *out, const CfgCopy &cfg)
{
    const i32 rc = ecb(cfg, false, cipher, len, out);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", rc);
        return rc;
    }
    out[len] = '\0';
    return OPRT_OK;
}

// The 16 lowercase hex characters of digest bytes 4..11 of
// MD5("data=" b64 "||" prefix version "||" local key).
void compute_sign(u8 cmd, const CfgCopy &cfg, const char *b64, u32 b64_len, char sign[kSignLen])
{
    const auto feed = [](uni_md5_ctx_s *ctx, std::string_view s) {
        uni_md5_update(ctx, s.data(), static_cast<u32>(s.size()));
    };
    uni_md5_ctx_s ctx;
    uni_md5_init(&ctx);
    feed(&ctx, "data=");
    feed(&ctx, std::string_view(b64, b64_len));
    feed(&ctx, "||");
    feed(&ctx, cfg.sign_prefix(cmd));
    feed(&ctx, cfg.version(cmd));
    feed(&ctx, "||");
    feed(&ctx, cfg.local_key());
    u8 digest[16];
    uni_md5_final(&ctx, digest);
    wipe(&ctx, sizeof ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    for (u32 i = 0; i < kSignLen / 2; ++i) {
        sign[2 * i] = kHex[digest[4 + i] >> 4];
        sign[2 * i + 1] = kHex[digest[4 + i] & 0x0F];
    }
}

// The CRC of a binary-header payload: every byte from the sequence on.
u32 crc_from_sequence(const u8 *payload, u32 len)
{
    constexpr u32 kFrom = offsetof(pv22_lpv32_head_s, sequence);
    return hash_crc32i_total(payload + kFrom, len - kFrom);
}

// Compares without an early exit, so the time taken tells nothing of where
// a forged sign first differs.
bool same_sign(const char *a, const char *b)
{
    u8 diff = 0;
    for (u32 i = 0; i < kSignLen; ++i) {
        diff = static_cast<u8>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

i32 __pack_data_with_cmd_pv21_lpv31(u8 cmd, const CfgCopy &cfg, const char *data, i32 protocol, i32 sequence,
                                    u8 **out, i32 *out_len)
{
    sealed_s sealed{};
    const i32 rc =
        seal(pack_req_s{cmd, data, protocol, sequence, true}, cfg, PV21_LPV31_HEAD_LEN, Form::text_head, &sealed);
    if (rc != OPRT_OK) {
        return rc;
    }
    const u32 b64_len = base64_len(sealed.cipher_len);
    const u32 total = PV21_LPV31_HEAD_LEN + b64_len;
    u8 *buf = sealed.buf;
    char *b64 = reinterpret_cast<char *>(buf + PV21_LPV31_HEAD_LEN);
    vexo_base64_encode(sealed.cipher, b64, static_cast<i32>(sealed.cipher_len));
    auto *head = reinterpret_cast<pv21_lpv31_head_s *>(buf);
    std::memcpy(head->version, cfg.version(cmd), kVersionLen);
    compute_sign(cmd, cfg, b64, b64_len, head->sign);
    *out = buf;
    *out_len = static_cast<i32>(total);
    return OPRT_OK;
}

i32 __pack_data_with_cmd_pv22_lpv32(u8 cmd, const CfgCopy &cfg, const char *data, i32 protocol, i32 sequence,
                                    u8 **out, i32 *out_len)
{
    sealed_s sealed{};
    const i32 rc =
        seal(pack_req_s{cmd, data, protocol, sequence, false}, cfg, PV22_LPV32_HEAD_LEN, Form::binary_head, &sealed);
    if (rc != OPRT_OK) {
        return rc;
    }
    const u32 total = PV22_LPV32_HEAD_LEN + sealed.cipher_len;
    auto *head = reinterpret_cast<pv22_lpv32_head_s *>(sealed.buf);
    std::memcpy(head->version, cfg.version(cmd), kVersionLen);
    vexo::put_be32(head->sequence, static_cast<u32>(sequence));
    vexo::put_be32(head->source, kOwnSource);
    vexo::put_be32(head->crc, cmd == COM_PROTOCOL_CMD_MQ ? crc_from_sequence(sealed.buf, total) : 0);
    *out = sealed.buf;
    *out_len = static_cast<i32>(total);
    return OPRT_OK;
}

i32 __parse_data_with_pv21_lpv31(u8 cmd, const CfgCopy &cfg, const char *data, u32 len, char **out)
{
    // Shorter payloads hold no Base64 text, and the sign and the text would
    // be read past their end.
    if (len < kTextHeadMinLen) {
        PR_ERR("data is NULL OR Len Invalid %d", static_cast<i32>(len));
        return OPRT_INVALID_PARM;
    }
    PR_TRACE("2.1_3.1 From:%d Data:%s", cmd, data);
    const auto *head = reinterpret_cast<const pv21_lpv31_head_s *>(data);
    const char *b64 = data + PV21_LPV31_HEAD_LEN;
    const u32 b64_len = static_cast<u32>(strnlen(b64, len - PV21_LPV31_HEAD_LEN));
    // Decoded and decrypted in place: the decoded bytes and their terminator
    // always fit in len bytes, which exceed the Base64 text by the header.
    u8 *plain = static_cast<u8 *>(Malloc(len));
    if (plain == nullptr) {
        PR_ERR("Malloc %d Fails", static_cast<i32>(len));
        return OPRT_MALLOC_FAILED;
    }
    const i32 decoded = vexo_base64_decode(b64, plain);
    const i32 rc = decrypt_cipher(plain, static_cast<u32>(decoded), plain, cfg);
    if (rc != OPRT_OK) {
        Free(plain);
        return rc;
    }
    char computed[kSignLen + 1] = {};
    compute_sign(cmd, cfg, b64, b64_len, computed);
    if (!same_sign(head->sign, computed)) {
        char received[kSignLen + 1] = {};
        std::memcpy(received, head->sign, kSignLen);
        PR_ERR("md5 check not match %s-%s", received, computed);
        wipe(plain, static_cast<u32>(decoded));
        Free(plain);
        return OPRT_COM_ERROR;
    }
    *out = reinterpret_cast<char *>(plain);
    return OPRT_OK;
}

// The sequence is checked first, so a replay costs no decryption, but it is
// recorded only after the CRC, the decryption, the padding and the text as
// one JSON object passed: the CRC has no key, so anyone can make a payload
// that passes it, and only a text that decrypts to a message shows that the
// sender holds the key. A payload that fails never moves its source's
// sequence.
i32 __parse_data_with_pv22_lpv32(u8 cmd, const CfgCopy &cfg, const char *data, u32 len, char **out)
{
    const auto *head = reinterpret_cast<const pv22_lpv32_head_s *>(data);
    const u32 sequence = vexo::get_be32(head->sequence);
    const u32 source = vexo::get_be32(head->source);
    i32 rc = mqc_pcmcd_check(source, sequence);
    if (rc != OPRT_OK) {
        PR_ERR("pcmcd check fails. %d %d", static_cast<i32>(source), static_cast<i32>(sequence));
        return rc;
    }
    PR_TRACE("pcmcd check success! from %d %d", static_cast<i32>(source), static_cast<i32>(sequence));
    if (cmd == COM_PROTOCOL_CMD_MQ) {
        const u32 received = vexo::get_be32(head->crc);
        const u32 computed = crc_from_sequence(reinterpret_cast<const u8 *>(data), len);
        if (received != computed) {
            PR_ERR("crc check fails %x %x", received, computed);
            return OPRT_COM_PROTOCOL_CRC_ERR;
        }
    }
    const u32 cipher_len = len - PV22_LPV32_HEAD_LEN;
    if (cipher_len == 0 || cipher_len % AES_BLOCK_LEN != 0) {
        PR_ERR("aes128_ecb_decode error:%d", OPRT_INVALID_PARM);
        return OPRT_INVALID_PARM;
    }
    u8 *plain = static_cast<u8 *>(Malloc(cipher_len + 1));
    if (plain == nullptr) {
        PR_ERR("aes128_ecb_decode error:%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    rc = decrypt_cipher(reinterpret_cast<const u8 *>(data) + PV22_LPV32_HEAD_LEN, cipher_len, plain, cfg);
    if (rc != OPRT_OK) {
        Free(plain);
        return rc;
    }
    char *text = reinterpret_cast<char *>(plain);
    const i32 text_len = aes_get_actual_length(plain, static_cast<i32>(cipher_len));
    char *brace = nullptr;
    if (text_len > 0) {
        text[text_len] = '\0';
        brace = std::strrchr(text, '}');
    }
    if (text_len < 0) {
        PR_ERR("padding invalid %d", text_len);
        rc = OPRT_COM_ERROR;
    } else if (brace == nullptr) {
        PR_ERR("find last } fails %d", -1);
        rc = OPRT_COM_ERROR;
    } else if (!vexo::protocol::is_json_object(text, static_cast<size_t>(text_len))) {
        PR_ERR("payload text is not a JSON object");
        rc = OPRT_COM_ERROR;
    } else {
        // The object's own closing brace (a JSON text holds no NUL), so only
        // white space after it is cut.
        brace[1] = '\0';
        rc = mqc_very_pcmcd_mcd(source, sequence);
        if (rc != OPRT_OK) {  // another thread accepted this sequence meanwhile
            PR_ERR("pcmcd check fails. %d %d", static_cast<i32>(source), static_cast<i32>(sequence));
        }
    }
    if (rc != OPRT_OK) {
        wipe(plain, cipher_len);
        Free(plain);
        return rc;
    }
    *out = text;
    return OPRT_OK;
}

// 0 for a known direction byte, else -1 (logged).
i32 check_cmd(u8 cmd)
{
    if (cmd != COM_PROTOCOL_CMD_LAN && cmd != COM_PROTOCOL_CMD_MQ) {
        PR_ERR("Invlaid Cmd:%d", cmd);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// Argument checks shared by the packers; 0 or the code (logged).
i32 check_pack_args(u8 cmd, const char *data, u8 **out, i32 *out_len)
{
    if (data == nullptr || out == nullptr || out_len == nullptr || std::strlen(data) > kMaxDataLen) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    return check_cmd(cmd);
}

// Both packers' body; key nullptr means the configured local key.
i32 pack_with_key(u8 cmd, const char *data, i32 protocol, i32 sequence, const char *key, u8 **out, i32 *out_len)
{
    const i32 rc = check_pack_args(cmd, data, out, out_len);
    if (rc != OPRT_OK) {
        return rc;
    }
    const CfgCopy cfg(key);
    const variant_s *variant = select_variant(cmd, cfg, true);
    if (variant == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (variant->form == Form::text_head) {
        return __pack_data_with_cmd_pv21_lpv31(cmd, cfg, data, protocol, sequence, out, out_len);
    }
    return __pack_data_with_cmd_pv22_lpv32(cmd, cfg, data, protocol, sequence, out, out_len);
}

// Both parsers' body; key nullptr means the configured local key.
i32 parse_with_key(u8 cmd, const char *data, u32 len, const char *key, char **out)
{
    if (data == nullptr || len < PV22_LPV32_HEAD_LEN) {
        PR_ERR("data is NULL OR Len Invalid %d", static_cast<i32>(len));
        return OPRT_INVALID_PARM;
    }
    if (out == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    if (check_cmd(cmd) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    const CfgCopy cfg(key);
    const variant_s *variant = select_variant(cmd, cfg, false);
    if (variant == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (variant->form == Form::text_head) {
        return __parse_data_with_pv21_lpv31(cmd, cfg, data, len, out);
    }
    return __parse_data_with_pv22_lpv32(cmd, cfg, data, len, out);
}

}  // namespace

extern "C" {

void com_protocol_set_cfg_reader(com_protocol_cfg_read_cb reader)
{
    s_cfg_reader.store(reader, std::memory_order_release);
}

VEXO_API i32 pack_data_with_cmd(u8 cmd, const char *data, i32 protocol, i32 sequence, u8 **out, i32 *out_len)
{
    return pack_with_key(cmd, data, protocol, sequence, nullptr, out, out_len);
}

VEXO_API i32 pack_data_with_cmd_key(u8 cmd, const char *data, i32 protocol, i32 sequence, const char *key, u8 **out,
                                    i32 *out_len)
{
    if (key == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    return pack_with_key(cmd, data, protocol, sequence, key, out, out_len);
}

VEXO_API i32 __pack_data_with_cmd_pv21_lpv31(u8 cmd, const char *data, i32 protocol, i32 sequence, u8 **out,
                                             i32 *out_len)
{
    const i32 rc = check_pack_args(cmd, data, out, out_len);
    if (rc != OPRT_OK) {
        return rc;
    }
    const CfgCopy cfg(nullptr);
    return __pack_data_with_cmd_pv21_lpv31(cmd, cfg, data, protocol, sequence, out, out_len);
}

VEXO_API i32 parse_data_with_cmd(u8 cmd, const char *data, u32 len, char **out)
{
    return parse_with_key(cmd, data, len, nullptr, out);
}

VEXO_API i32 parse_data_with_cmd_key(u8 cmd, const char *data, u32 len, const char *key, char **out)
{
    if (key == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    return parse_with_key(cmd, data, len, key, out);
}

}  // extern "C"
