// A GET answer with data, by Block2 blocks when asked for or when the data
// does not fit one datagram, built from the library's block functions.
#include "vexo_coap_helper.h"

#include <string.h>

#include "uni_log.h"

namespace
{

constexpr unsigned kFirstSzx = 6;  // 1024-byte blocks, lowered by the library to what fits

// Turns the response into an error whose body is the library's phrase for the code. The code is
// given as three digits: 400 becomes 4 << 5 | 0 = 128, which is 4.00. A result of 0 says that no
// phrase was added; the code is set all the same.
int answer_error(coap_pdu_t *response, unsigned code)
{
    const coap_pdu_code_t c = static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(code));
    coap_pdu_set_code(response, c);
    const char *phrase = coap_response_phrase(c);
    if (phrase == nullptr) {
        return 0;
    }
    return coap_add_data(response, strlen(phrase), reinterpret_cast<const u8 *>(phrase));
}

int add_block(coap_block_t *block, coap_pdu_t *response, size_t length, const u8 *data)
{
    // The block goes in by pointer because the library may lower szx, and adjust num with it, to
    // fit the datagram. coap_add_block must therefore read both fields after this call.
    const int rc = coap_write_block_opt(block, COAP_OPTION_BLOCK2, response, length);
    if (rc == -2) {
        return answer_error(response, 400);
    }
    if (rc == -3) {
        return answer_error(response, 500);
    }
    return coap_add_block(response, length, data, block->num, block->szx);
}

}  // namespace

VEXO_API int coap_dm_add_data_response(coap_resource_t *, coap_session_t *, const coap_pdu_t *request,
                                       coap_pdu_t *response, const coap_binary_t *, u16, int maxage, size_t length,
                                       const u8 *data)
{
    if (response == nullptr || (data == nullptr && length > 0)) {
        return 0;
    }
    coap_block_t block{};
    const bool requested = request != nullptr && coap_get_block(request, COAP_OPTION_BLOCK2, &block) != 0;
    // num << (szx + 4) is the byte offset of the block. With 1500 bytes and szx 6, block 1 starts
    // at 1024 and is served, block 2 at 2048 gets 4.00. Empty data fails this test even for block
    // 0.
    if (requested && (static_cast<size_t>(block.num) << (block.szx + 4)) >= length) {
        PR_DEBUG("Illegal block requested (%d > last = %zu)", static_cast<int>(block.num), length);
        return answer_error(response, 400);
    }
    coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(205)));
    // Max-Age is option 14 and Block2 is 23, so it goes in first to keep the numbers ascending.
    if (maxage > 0) {
        u8 buf[4];
        coap_add_option(response, COAP_OPTION_MAXAGE,
                        coap_encode_var_safe(buf, sizeof(buf), static_cast<unsigned>(maxage)), buf);
    }
    if (requested) {
        return add_block(&block, response, length, data);
    }
    if (coap_add_data(response, length, data) != 0) {
        return 1;
    }
    block.num = 0;
    block.szx = kFirstSzx;
    return add_block(&block, response, length, data);
}
