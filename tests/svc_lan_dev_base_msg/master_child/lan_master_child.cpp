// A second library process as the cluster master, driven over its stdin by
// the reliable-messaging suite: "c <seq>" broadcasts one master confirm with
// the exported send, "k <ip>" runs the exported initiator against the
// responder at ip, "q" ends. Each command answers one line.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_host_tables.h"
#include "gw_intf.h"
#include "lan_cluster.h"
#include "lan_frame.h"
#include "lan_key_exch.h"
#include "runtime_base.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        return 2;
    }
    // argv: key2 text, psk text (16 characters), this master's address
    vexo_test::start_runtime_base();
    SetLogManageAttr(LOG_LEVEL_ERR);
    vexo_settings_set("lan.key2_text", argv[1]);
    make_key2_encode();
    gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
    vexo_test::WiredState ws;
    snprintf(ws.ip.ip, sizeof(ws.ip.ip), "%s", argv[3]);
    vexo_test::FakeWired::instance().set_state(ws);
    vexo_test::FakeWired::instance().install();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "c") {
            lan_cluster_node_s me = {};
            strcpy(me.id, "master-child");
            me.cap = 1000;
            in >> me.seq;
            char text[128];
            lan_cluster_master_confirm_msg_st2json(&me, text);
            std::cout << "sent " << lan_cluster_send_master_confirm_msg(text) << std::endl;
        } else if (cmd == "k") {
            std::string ip;
            in >> ip;
            const i32 fd = vexo_hal_net_socket_create(PROTOCOL_TCP);
            lan_key_exch_s *x = nullptr;
            i32 rc = vexo_hal_net_connect(fd, vexo_hal_net_str2addr(ip.c_str()), LAN_KEY_EXCH_PORT);
            if (rc == 0) {
                rc = lan_key_exch_session_alloc(0, fd, reinterpret_cast<const u8 *>(argv[2]), &x);
            }
            if (rc == 0) {
                rc = lan_key_exch_send_randA_msg(x);
            }
            // Type 4, then the responder's close.
            for (int i = 0; rc == 0 && i < 2 && x->state != LAN_KEY_EXCH_INIT_DONE; ++i) {
                rc = lan_key_exch_on_data_recv(x);
            }
            u8 key[16] = {};
            if (rc == 0) {
                rc = lan_key_exch_get_session_key(x, key);
            }
            lan_key_exch_session_free(x);
            vexo_hal_net_close(fd);
            std::cout << "key " << rc << " ";
            for (u8 b : key) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", b);
                std::cout << h;
            }
            std::cout << std::endl;
        } else if (cmd == "q") {
            break;
        }
    }
    return 0;
}
