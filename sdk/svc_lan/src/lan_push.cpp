// The pushes from the gateway to every connected LAN client: the DP status
// push (type 8, through the payload codec) and a frame of any type.
#include "com_protocol.h"
#include "gw_intf.h"
#include "lan_data_report.h"
#include "lan_dp_report.h"
#include "lan_protocol.h"
#include "lan_replay.h"
#include "lan_server.h"
#include "mem_pool.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_module.h"

namespace
{

// Carries one push through the void pointer of for_clients; data is only borrowed and must outlive
// that call, and sent_to is the result.
struct Push {
    u32 fr_type;
    u32 ret;
    const u8 *data;
    u32 len;
    bool encrypt;
    i32 sent_to;
};

void send_each(const std::vector<i32> &sockets, void *ctx)
{
    auto *p = static_cast<Push *>(ctx);
    // Counts the clients addressed, not the successful sends: two clients with one failed send
    // still give 2.
    p->sent_to = static_cast<i32>(sockets.size());
    // One failing client does not keep the frame from the others.
    for (i32 fd : sockets) {
        const i32 rc = __mlp_gw_tcp_send(fd, 0, p->fr_type, p->ret, p->data, p->len, p->encrypt);
        if (rc != OPRT_OK) {
            PR_ERR("tcp_send op_ret:%d", rc);
        }
    }
}

}  // namespace

namespace vexo::lan
{

// Once the report is found non-null this callback owns it: each later return releases it exactly
// once.
void dp_report_cb(msg_entry_s *msg)
{
    if (msg == nullptr) {
        PR_ERR("Para null.");
        return;
    }
    auto *report = static_cast<rfc_data_s *>(msg->pMsgData);
    if (report == nullptr) {
        PR_ERR("Param is null.");
        return;
    }
    if (report->data == nullptr) {
        PR_ERR("Para null.");
        put_rfc_data(report);
        return;
    }
    // Before activation there is no local key to push under.
    if (__get_lpc_socket_num() == 0 || gw_cntl_get_wsm_stat() != GW_WSM_ACTIVATED) {
        PR_TRACE("no socket connect");
        put_rfc_data(report);
        return;
    }
    const auto *body = static_cast<const sf_rfc_msg_data_s *>(report->data);
    u8 *out = nullptr;
    i32 out_len = 0;
    const i32 rc = pack_data_with_cmd(COM_PROTOCOL_CMD_LAN, body->data, 0, static_cast<i32>(body->serial_no), &out,
                                      &out_len);
    if (rc != OPRT_OK) {
        put_rfc_data(report);
        PR_ERR("pack_data_with_cmd er:%d", rc);
        return;
    }
    // Sent back as a command, the push must not run.
    const u8 *part = nullptr;
    u32 part_len = 0;
    // Recorded before the first send, so the digest is known before a client can echo the frame.
    if (vexo::lan::sealed_part(out, static_cast<u32>(out_len), &part, &part_len)) {
        vexo::lan::remember_sent(vexo::lan::cipher_digest(part, part_len));
    }
    PR_DEBUG("Prepare To Send Lan:%s, msg_len:%d, out_len:%d", body->data, body->len, out_len);
    // body points to the report's data, so the release waits until the log line has read it; the
    // sends use out instead.
    put_rfc_data(report);
    // encrypt is false because the codec already sealed out; true would encrypt it again under the
    // command key.
    Push p{FRM_TP_STAT_REPORT, 0, out, static_cast<u32>(out_len), false, 0};
    for_clients(send_each, &p);
    Free(out);
}

}  // namespace vexo::lan

// The returns before the post leave message untouched; once posted, dp_report_cb releases it.
VEXO_API i32 lan_dp_sata_report(rfc_data_s *message, u32 len)
{
    if (__get_lpc_socket_num() == 0) {
        PR_TRACE("lan socket num is 0. skip send");
        return OPRT_LAN_NO_CLIENT;
    }
    const i32 id = vexo::lan::dp_report_msg_register();
    if (id < 0) {
        return id;
    }
    PR_TRACE("Post Msg To Send Data BY Lan");
    return cmmod_post_msg(static_cast<msg_id>(id), message, len);
}

VEXO_API i32 lan_data_report_cb(u32 frame_type, u32 ret_code, const char *data, u32 len)
{
    PR_TRACE("enter [%s]", __func__);
    // Null data forces length 0 whatever len says, and __mlp_gw_tcp_send leaves an empty payload
    // unencrypted despite the true flag.
    Push p{frame_type, ret_code, reinterpret_cast<const u8 *>(data), data != nullptr ? len : 0, true, 0};
    vexo::lan::for_clients(send_each, &p);
    PR_TRACE("leave [%s]", __func__);
    // for_clients lists only clients that have shown the local key, so 0 is possible with sockets
    // connected.
    if (p.sent_to == 0) {
        PR_DEBUG("lan no client");
        return OPRT_LAN_NO_CLIENT;
    }
    return OPRT_OK;
}
