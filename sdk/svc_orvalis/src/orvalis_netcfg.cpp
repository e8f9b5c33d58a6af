/* The first-mode client as the gateway's pairing method 0x10080: it listens
 * through the shared frame sniffer while the shared transporter hops
 * channels, and locks the channel when it hears a server. */
#include <string.h>

#include "mem_pool.h"
#include "orvalis_client.h"
#include "uni_log.h"

namespace
{

struct orvalis_netcfg_handle_s {
    netcfg_transporter_intf_s *transporter;
    netcfg_sniffer_intf_s *sniffer;
    sniffer_user_s user;
};

// Present between the registry's start and stop, both on "cmmod"; the lock
// hook runs from the client on the sniffer's thread meanwhile.
std::atomic<orvalis_netcfg_handle_s *> gptrOrvalisHandle{nullptr};

// Silences the other pairing methods and stops the hopping.
i32 __lock_chan(void)
{
    orvalis_netcfg_handle_s *h = gptrOrvalisHandle.load();
    if (h == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (h->sniffer != nullptr) {
        h->sniffer->stop_all_other(ORVALIS_NETCFG_TYPE, 1);
    }
    return h->transporter != nullptr ? h->transporter->lock_channel(1) : 0;
}

int orvalis_netcfg_start(netcfg_finish_cb finish, void *, u32 type)
{
    PR_DEBUG("orvalis netcfg start");
    auto *h = static_cast<orvalis_netcfg_handle_s *>(Malloc(sizeof(orvalis_netcfg_handle_s)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(h, 0, sizeof(*h));
    h->transporter = getWifiNetcfgFrameTransporter();
    h->sniffer = getWifiNetcfgFrameSniffer();
    h->user.cb = orvalis_recv_data_handle_cb;
    gptrOrvalisHandle = h;
    // A registration left by an earlier start reports a duplicate and serves again.
    if (h->transporter != nullptr) {
        h->transporter->reg(type, nullptr);
    }
    if (h->sniffer != nullptr) {
        h->sniffer->reg(type, &h->user);
    }
    const i32 rc = orvalis_init(__lock_chan, finish, h->sniffer, h->transporter);
    if (h->sniffer != nullptr) {
        h->sniffer->start(type);
    }
    if (h->transporter != nullptr) {
        h->transporter->start(type);
    }
    return rc;
}

int orvalis_netcfg_stop(u32)
{
    orvalis_uninit();
    Free(gptrOrvalisHandle.exchange(nullptr));
    return 0;
}

}  // namespace

extern "C" i32 orvalis_netcfg_init(void)
{
    PR_DEBUG("orvalis_netcfg_init enter");
    const i32 rc = netcfg_module_register(ORVALIS_NETCFG_TYPE, orvalis_netcfg_start, orvalis_netcfg_stop);
    if (rc != 0) {
        PR_ERR("orvalis_netcfg register failed,op_ret:%d", rc);
    }
    return rc;
}
