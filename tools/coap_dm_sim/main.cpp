// coap_dm_sim PORT: answers every registration 2.01 with the location
// "rd/<n>", every other request 2.04, and prints each request.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "coap_dm_sim.h"

namespace
{
std::atomic<bool> g_stop{false};
}

int main(int argc, char **argv)
{
    const int port = argc > 1 ? atoi(argv[1]) : 5683;
    coap_dm_sim::Server server;
    std::atomic<int> n{0};
    server.script([&n](const coap_dm_sim::Pdu &p) {
        coap_dm_sim::Reply r;
        const auto paths = p.all(coap_dm_sim::kUriPath);
        // The code byte holds the class in its top 3 bits and the detail in the low 5, so 0x02
        // prints as 0.02.
        printf("request code %d.%02d mid %u paths %zu payload %zu bytes\n", p.code >> 5, p.code & 0x1F, p.mid,
               paths.size(), p.payload.size());
        fflush(stdout);
        // A single Uri-Path segment marks a registration: /rd is answered 2.01 with rd/loc1, the
        // next one with rd/loc2, while /rd/loc1 has two segments and gets 2.04.
        if (paths.size() == 1) {
            r.code = coap_dm_sim::code(2, 1);
            r.location = {"rd", "loc" + std::to_string(++n)};
        } else {
            r.code = coap_dm_sim::code(2, 4);
        }
        return r;
    });
    if (!server.start(static_cast<uint16_t>(port))) {
        fprintf(stderr, "cannot bind %d\n", port);
        return 1;
    }
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    // Leaving through the return, not from the handler, lets Server's destructor run; the flag is
    // noticed within about 100 ms.
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
