// The device's side of the wire, built here straight on mbedtls and cJSON so
// that the cloud stand-in is checked against code it does not share: one
// HTTP(S) exchange per connection, the signed and encrypted envelope, and
// the answer's verification.
#pragma once

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "../svc_protocol/payload_oracle.h"
#include "http_test_server.h"

namespace sim_test
{

// Returns a view, not a copy: it holds only while the string lives and is not changed.
inline const unsigned char *u8(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

inline std::string hex(const unsigned char *p, size_t n, bool upper)
{
    std::string out;
    // Two digits and the terminator; byte 0x0A gives "0A" or "0a", so the result has exactly two
    // characters per byte.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), upper ? "%02X" : "%02x", p[i]);
        out += two;
    }
    return out;
}

inline std::string md5hex(const std::string &data)
{
    unsigned char d[16];
    mbedtls_md5_ret(u8(data), data.size(), d);
    return hex(d, 16, false);
}

// AES-128-ECB with PKCS#7 under the key text's first 16 bytes, zero-padded;
// decryption drops the padding.
inline std::string ecb(const std::string &key, const std::string &in, bool encrypt)
{
    // Encrypting "{}" pads 2 bytes with fourteen bytes of value 14 to one 16-byte block. After
    // decryption the last byte tells how many to drop, here 14, leaving 2. The minimum keeps the
    // subtraction from wrapping when a wrong key yields a last byte larger than the text, which
    // then becomes empty.
    const oracle::Bytes out =
        oracle::aes_ecb(key, encrypt ? oracle::pkcs7(in) : oracle::Bytes(in.begin(), in.end()), encrypt);
    std::string text(out.begin(), out.end());
    if (!encrypt && !text.empty()) {
        text.resize(text.size() - std::min<size_t>(text.size(), static_cast<unsigned char>(text.back())));
    }
    return text;
}

inline std::string b64(const std::string &in, bool encode)
{
    size_t len = 0;
    // Encoding needs four characters per started group of three bytes plus a terminator, and twice
    // the input plus 4 covers that: 1 byte needs 5 and gets 6. The final resize cuts the text to
    // len, which leaves the terminator out.
    std::string out(in.size() * 2 + 4, '\0');
    if (encode) {
        mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &len, u8(in),
                              in.size());
    } else if (mbedtls_base64_decode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &len, u8(in),
                                     in.size()) != 0) {
        return "";
    }
    out.resize(len);
    return out;
}

// Status stays 0 and head and body stay empty when no complete header arrived; raw still holds
// whatever was received.
struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;  // as sent (chunk framing left in)
    std::string raw;
};

// One request on its own connection; reads until the server closes.
inline HttpAnswer http_exchange(uint16_t port, bool tls, const std::string &method, const std::string &target,
                                const std::string &body, const std::string &type)
{
    // Asking the server to close matters because the read loop below knows no other end of the
    // answer: it does not parse a length.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!type.empty()) {
        req += "Content-Type: " + type + "\r\n";
    }
    if (method == "POST") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;

    mbedtls_net_context net;
    // Every context is initialised before the first step that can fail, so the frees at the end
    // can run on each path, plain TCP included.
    mbedtls_net_init(&net);
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&ca);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    HttpAnswer out;
    bool ok =
        mbedtls_net_connect(&net, "127.0.0.1", std::to_string(port).c_str(), MBEDTLS_NET_PROTO_TCP) == 0;
    if (ok && tls) {
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
             mbedtls_x509_crt_parse_file(&ca, vexo_test::HttpTestServer::pki_path("ca.pem").c_str()) == 0 &&
             mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        ok = ok && mbedtls_ssl_setup(&ssl, &conf) == 0 && mbedtls_ssl_set_hostname(&ssl, "localhost") == 0;
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        ok = ok && mbedtls_ssl_handshake(&ssl) == 0;
    }
    if (ok) {
        size_t sent = 0;
        while (ok && sent < req.size()) {
            // One write may take only part of the request, so the loop goes on from the count sent
            // so far. A failed write ends it, but reading still follows and keeps an answer the
            // server sent early.
            const int n = tls ? mbedtls_ssl_write(&ssl, u8(req) + sent, req.size() - sent)
                              : mbedtls_net_send(&net, u8(req) + sent, req.size() - sent);
            ok = n > 0;
            sent += ok ? static_cast<size_t>(n) : 0;
        }
        unsigned char buf[4096];
        for (;;) {
            const int n =
                tls ? mbedtls_ssl_read(&ssl, buf, sizeof(buf)) : mbedtls_net_recv(&net, buf, sizeof(buf));
            // Zero is the end of the stream and negative values are TLS close notices or errors;
            // each simply ends the answer.
            if (n <= 0) {
                break;
            }
            out.raw.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
    }
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_net_free(&net);
    const size_t end = out.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        out.head = out.raw.substr(0, end);
        out.body = out.raw.substr(end + 4);
        // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at 9 and stops after
        // 200.
        out.status = atoi(out.raw.c_str() + out.raw.find(' ') + 1);
    }
    return out;
}

// An envelope call as the device makes it. Parameters are written in the
// order of `params` (std::map sorts them, as the device must); a test can
// spoil the order, the sign, the body's time or the hex case.
struct Envelope {
    // Must contain "t", because form() reads it with at(), which throws when it is missing.
    std::map<std::string, std::string> params;
    // The sign takes the whole text, while the cipher uses its first 16 bytes.
    std::string key;
    // Must end with the closing brace, which form() cuts off and puts back after the time.
    std::string body = "{}";  // the caller's object, "t" appended here
    bool swap_first_two = false;
    bool spoil_sign = false;
    long body_t_shift = 0;
    bool lower_hex = false;

    // Params a=1 and t=5 under key K give the query a=1&t=5& and the sign input a=1||t=5||K.
    // Values are written as they are, without URL escaping.
    std::string target() const
    {
        std::vector<std::pair<std::string, std::string>> list(params.begin(), params.end());
        // The swap comes before both strings are built, so the sign still matches the order sent
        // and only the order is wrong.
        if (swap_first_two && list.size() > 1) {
            std::swap(list[0], list[1]);
        }
        std::string query;
        std::string sign_input;
        for (const auto &[k, v] : list) {
            query += k + "=" + v + "&";
            sign_input += k + "=" + v + "||";
        }
        std::string sign = md5hex(sign_input + key);
        if (spoil_sign) {
            // Replaces one digit by a different one, so the sign keeps its length and stays valid
            // hex.
            sign[5] = sign[5] == 'a' ? 'b' : 'a';
        }
        return "/d.json?" + query + "sign=" + sign;
    }
    std::string form() const
    {
        const long t = atol(params.at("t").c_str()) + body_t_shift;
        std::string plain = body;
        plain.pop_back();
        // With time 100, {} becomes {"t":100} without a comma, and {"a":1} becomes
        // {"a":1,"t":100}. A shift makes this time differ from the one in the query.
        plain += std::string(plain.size() > 1 ? "," : "") + "\"t\":" + std::to_string(t) + "}";
        const std::string cipher = ecb(key, plain, true);
        return "data=" + hex(u8(cipher), cipher.size(), !lower_hex);
    }
    HttpAnswer post(uint16_t port, bool tls = false) const
    {
        return http_exchange(port, tls, "POST", target(), form(), "application/x-www-form-urlencoded");
    }
};

// Verifies and decrypts an envelope answer; "" when the sign or the
// decryption fails.
inline std::string open_answer(const std::string &key, const std::string &body)
{
    // A body that is not JSON gives null here; the cJSON lookups and type checks accept null, so
    // the result is "".
    cJSON *outer = cJSON_Parse(body.c_str());
    const cJSON *result = cJSON_GetObjectItem(outer, "result");
    const cJSON *t = cJSON_GetObjectItem(outer, "t");
    const cJSON *sign = cJSON_GetObjectItem(outer, "sign");
    std::string plain;
    if (cJSON_IsString(result) && cJSON_IsNumber(t) && cJSON_IsString(sign)) {
        // The base64 text is signed as received, before decoding. The time is cast to an integer
        // because to_string on a double would add decimals.
        const std::string input = std::string("result=") + result->valuestring +
                                  "||t=" + std::to_string(static_cast<long long>(t->valuedouble)) + "||" +
                                  key;
        // The answer carries only the middle 16 of the 32 MD5 digits, from index 8 to 23.
        if (md5hex(input).substr(8, 16) == sign->valuestring) {
            plain = ecb(key, b64(result->valuestring, false), false);
        }
    }
    // The three items belong to outer, so it is freed only after the text has been copied out.
    cJSON_Delete(outer);
    return plain;
}

}  // namespace sim_test
