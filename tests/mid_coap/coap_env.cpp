/*
 * Prepares the process the CoAP suites run in, once however many tests ask, and runs shell
 * commands as peers, collecting what they print.
 */
#include "coap_env.h"

#include <stdio.h>
#include <sys/wait.h>

#include <string.h>

#include <mutex>

#include "fake_host_tables.h"
#include "private_lan.h"
#include "runtime_base.h"
#include "uni_module.h"

namespace vexo_test
{

void coap_env_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        enter_private_lan("vxcoap0", "vxcoap1");
        start_runtime_base();
        (void)cmmod_init();
    });
}

void install_wired_mac()
{
    auto &wired = FakeWired::instance();
    wired.reset();
    WiredState ws = wired.state();
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(ws.mac.mac, mac, 6);
    // ws is a local copy, so the MAC takes effect only when handed back here.
    wired.set_state(ws);
    wired.install();
}

std::string run_peer(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    // Called only after reading to end of file, since closing earlier could kill a command still
    // writing.
    const int rc = pclose(p);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    // An exit code of 3 gives 3; death by a signal gives -1.
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

}  // namespace vexo_test
