// A GET request (parsed by the library) and a body answered by
// coap_dm_add_data_response: the answer is 2.05 with the whole body or the
// requested Block2 slice of it, or 4.00/5.00 with the code's phrase.
//
// FUZZ_WRITE_SEEDS=<dir> writes a plain GET, a block request inside the
// body and one past its end.
#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "vexo_coap_helper.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size < 2) {
        return;
    }
    // The first two bytes: the request's length, then the request, then
    // the body.
    const size_t req_len = (static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 1);
    const u8 *req_bytes = data + 2;
    const u8 *body = data + 2 + req_len;
    const size_t body_len = size - 2 - req_len;
    coap_pdu_t *req = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, req_len + 16);
    coap_pdu_t *resp = coap_pdu_init(COAP_MESSAGE_ACK, COAP_EMPTY_CODE, 1, 1152);
    if (req != nullptr && resp != nullptr && coap_pdu_parse(COAP_PROTO_UDP, req_bytes, req_len, req) != 0) {
        (void)coap_dm_add_data_response(nullptr, nullptr, req, resp, nullptr, 0, 0, body_len, body);
        const unsigned code = coap_pdu_get_code(resp);
        size_t len = 0;
        const u8 *payload = nullptr;
        (void)coap_get_data(resp, &len, &payload);
        if (code == COAP_RESPONSE_CODE(205)) {
            coap_block_t block{};
            if (coap_get_block(resp, COAP_OPTION_BLOCK2, &block) != 0) {
                const size_t start = static_cast<size_t>(block.num) << (block.szx + 4);
                fuzz::check(start < body_len || body_len == 0, "block past the body");
                fuzz::check(len <= body_len - start && memcmp(payload, body + start, len) == 0, "wrong slice");
            } else {
                fuzz::check(len == body_len && (len == 0 || memcmp(payload, body, len) == 0), "not the whole body");
            }
        } else {
            fuzz::check(code == COAP_RESPONSE_CODE(400) || code == COAP_RESPONSE_CODE(500), "unexpected code");
            const char *phrase = coap_response_phrase(static_cast<coap_pdu_code_t>(code));
            fuzz::check(phrase != nullptr && len == strlen(phrase), "no phrase");
        }
    }
    coap_delete_pdu(req);
    coap_delete_pdu(resp);
}

namespace
{
std::string input(const std::string &request, size_t body)
{
    std::string d;
    d += static_cast<char>(request.size() >> 8);
    d += static_cast<char>(request.size() & 0xFF);
    return d + request + std::string(body, 'b');
}
std::string get(int block)
{
    std::string r = {0x40, 0x01, 0x00, 0x07, static_cast<char>(0xB5)};
    r += "666/0";
    if (block >= 0) {
        r += static_cast<char>(0xC1);  // Block2 (23 = 11 + 12), one byte
        r += static_cast<char>((block << 4) | 2);
    }
    return r;
}
}  // namespace

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "plain") << input(get(-1), 300);
    std::ofstream(dir + "block_inside") << input(get(2), 300);
    std::ofstream(dir + "block_past_end") << input(get(5), 300);
    std::ofstream(dir + "large") << input(get(-1), 3000);
}

}  // namespace fuzz_target
