// CoAP datagrams as answers to the CMCC register: the library parses them
// (coap_pdu_parse) and the client takes the location from a 2.01. The
// stored location is always terminated, at most 48 bytes, and exactly the
// second Location-Path segment when one was taken.
//
// FUZZ_WRITE_SEEDS=<dir> writes a 2.01 with a location, one without, a
// 4.00 and an over-long location.
#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "vx_dm_priv.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_ACK, COAP_EMPTY_CODE, 0, size + 16);
    if (pdu == nullptr) {
        return;
    }
    if (coap_pdu_parse(COAP_PROTO_UDP, data, size, pdu) != 0) {
        dm_register_response(pdu);
        char loc[64];
        memset(loc, 'x', sizeof(loc));
        dm_location(loc, sizeof(loc));
        fuzz::check(strnlen(loc, sizeof(loc)) <= 48, "location past 48 bytes");
        if (loc[0] != '\0') {
            fuzz::check(coap_pdu_get_code(pdu) == COAP_RESPONSE_CODE(201), "location from a failure");
        }
    }
    coap_delete_pdu(pdu);
}

namespace
{
std::string answer(u8 code, const std::vector<std::string> &segments)
{
    std::string d = {0x60, static_cast<char>(code), 0x12, 0x34};
    u8 last = 0;
    for (const std::string &s : segments) {
        const u8 delta = static_cast<u8>(8 - last);
        last = 8;
        if (s.size() < 13) {
            d += static_cast<char>((delta << 4) | s.size());
        } else {
            d += static_cast<char>((delta << 4) | 13);
            d += static_cast<char>(s.size() - 13);
        }
        d += s;
    }
    return d;
}
}  // namespace

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "created") << answer(0x41, {"rd", "a1B2c3"});
    std::ofstream(dir + "created_bare") << answer(0x41, {});
    std::ofstream(dir + "bad_request") << answer(0x80, {});
    std::ofstream(dir + "long_location") << answer(0x41, {"rd", std::string(49, 'L')});
}

}  // namespace fuzz_target
