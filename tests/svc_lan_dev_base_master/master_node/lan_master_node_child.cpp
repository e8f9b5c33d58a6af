// A second library process of capability 1000 that starts the LAN device
// base as the gateway does and then becomes the cluster master, the way a
// master build publishes its state. The host's part of a master is played
// here: it accepts the test's node, keeps the node's subscriptions and
// pushes publications to it.
//
// argv: the local key (16 characters), the LAN control key2 text, this
// process's address, its gateway id, the stored cluster sequence number.
// Commands on stdin, "<n> <cmd> <args>", each answered "#<n> <result>":
//   n <id> <ip>     accept a node (LAN RPC peer with the local key)
//   m               become master (publish state 1)
//   c               broadcast one master confirm of this device's record
//   s <topic>       subscribe locally (pushes reported as "push ...")
//   p <topic> <json> publish
//   r <cid> <json>  a DP report of this device
//   P <n> <topic>   n publications {"m":1} .. {"m":n} in a row
//   st              the published cluster state
//   cap             lan_dev_master_cap()
//   q               end
// Lines it reports unasked: "rpc <param>" for each "LAN_DP_REPORT" request,
// "dp <cid> <dps> <gw>" for each report reaching the rule callback,
// "fail <attempt>" for each failed attempt of the reliable sender,
// "sublocal <topic>", "publocal <topic> <content>", "sub <node> <topic>"
// for a node's subscription, "pushed <node> <call result> <node's answer>"
// and "push <topic> <content>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host_tables.h"
#include "gw_intf.h"
#include "json_rpc.h"
#include "lan_cluster.h"
#include "lan_dev_base.h"
#include "lan_msg_reliable_trans.h"
#include "lan_pro_cntl.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "runtime_base.h"
#include "scene_linkage_lan_base.h"
#include "store_dir.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"

namespace
{

std::mutex g_out_mu;
std::string g_local_key;

// Never logs: it is called from a log output term too.
void emit(const std::string &line)
{
    std::lock_guard<std::mutex> l(g_out_mu);
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

// The master's receiver logs each request it accepts; the DP reports' texts
// are reported exactly as they arrived.
void forward_log(const char *line)
{
    static const char kFail[] = "send lan lnk msg failed err[";
    if (const char *f = strstr(line, kFail)) {
        const char *cnt = strstr(f, "cnt[");
        if (cnt != nullptr) {
            emit("fail " + std::to_string(atoi(cnt + 4)));
        }
        return;
    }
    static const char kHead[] = "recv rpc name=[LAN_DP_REPORT] param=[";
    const char *p = strstr(line, kHead);
    if (p == nullptr) {
        return;
    }
    p += sizeof(kHead) - 1;
    const char *end = strstr(p, "] seq[");
    if (end != nullptr) {
        emit("rpc " + std::string(p, size_t(end - p)));
    }
}

void quiet_log(const char *) {}
void stderr_log(const char *line) { fputs(line, stderr); }

std::mutex g_mu;
std::multimap<std::string, std::string> g_remote_subs;  // topic -> node id
int g_push_seq = 0;

i32 on_detect_local(const char *cid, const char *dps, const char *gw)
{
    emit(std::string("dp ") + cid + " " + dps + " " + gw);
    return 0;
}

i32 on_sub_local(const char *topic)
{
    emit(std::string("sublocal ") + topic);
    return 0;
}

i32 on_push(const char *content, void *user)
{
    emit("push " + std::string(static_cast<const char *>(user)) + " " + content);
    return 0;
}

// A node's "LAN_SUBSCRIBE", accepted on "cmmod".
i32 on_node_subscribe(const char *node, const char *text, void *)
{
    cJSON *root = cJSON_Parse(text);
    const char *topic = nullptr;
    const i32 rc = root != nullptr ? lan_pub_sub_mq_sub_msgFromJson(root, &topic) : -8;
    if (rc == 0) {
        std::lock_guard<std::mutex> l(g_mu);
        g_remote_subs.emplace(topic, node);
    }
    emit(std::string("sub ") + node + " " + (topic != nullptr ? topic : "?"));
    cJSON_Delete(root);
    return rc;
}

i32 push_to_node(const std::string &node, const std::string &text)
{
    jrpc_s req = {};
    jrpc_s resp = {};
    int seq = 0;
    {
        std::lock_guard<std::mutex> l(g_mu);
        seq = ++g_push_seq;
    }
    i32 rc = jrpc_create_request(&req, "LAN_PUSH", seq);
    if (rc == 0) {
        rc = jrpc_write_string(&req, JRPC_PARAMS, "param", text.c_str());
    }
    if (rc == 0) {
        rc = jrpc_write_int(&req, JRPC_PARAMS, "seq", seq);
    }
    if (rc == 0) {
        rc = lan_rpc_master_call_sync(node.c_str(), &req, &resp, 3);
    }
    i32 answer = -100;
    if (rc == 0) {
        jrpc_read_int(&resp, JRPC_RESULT, "param", &answer);
    }
    jrpc_delete(&req);
    jrpc_delete(&resp);
    emit("pushed " + node + " " + std::to_string(rc) + " " + std::to_string(answer));
    return rc;
}

// The master's distribution: the publication goes to the nodes that
// subscribed to its topic and to this device's own subscriptions.
i32 on_pub_local(const char *topic, const char *content)
{
    emit(std::string("publocal ") + topic + " " + content);
    lan_cluster_node_s me = {};
    lan_cluster_get_my_node(&me);
    const std::string push = std::string("{\"topic\":\"") + topic + "\",\"content\":" + content + ",\"src_id\":\"" +
                             me.id + "\"}";
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> l(g_mu);
        auto range = g_remote_subs.equal_range(topic);
        for (auto it = range.first; it != range.second; ++it) {
            nodes.push_back(it->second);
        }
    }
    for (const auto &n : nodes) {
        push_to_node(n, push);
    }
    lan_pub_sub_mq_push_local(push.c_str());
    return 0;
}

lan_cluster_state_cb g_publish_state = nullptr;
i32 capture_publish(lan_cluster_state_cb cb)
{
    g_publish_state = cb;
    return 0;
}
// The node side's own decisions are no longer published on a master.
void ignore_node_core(u8, const lan_cluster_node_s *) {}

i32 become_master()
{
    if (g_publish_state == nullptr) {
        const i32 rc = lan_cluster_init_node_state(capture_publish);
        if (rc != 0) {
            return rc;
        }
        lan_cluster_normal_reg_state_cb(ignore_node_core);
    }
    lan_cluster_node_s me = {};
    const i32 rc = lan_cluster_get_my_node(&me);
    if (rc == 0) {
        g_publish_state(LAN_CLUSTER_IS_MASTER, &me);
    }
    return rc;
}

i32 accept_node(const std::string &id, const std::string &ip)
{
    lan_rpc_node_s node = {};
    node.addr = vexo_hal_net_str2addr(ip.c_str());
    snprintf(node.id, sizeof(node.id), "%s", id.c_str());
    i32 rc = lan_rpc_node_add(&node);
    u8 key[17] = {};
    memcpy(key, g_local_key.data(), 16);
    if (rc == 0) {
        rc = lan_rpc_node_key_set(node.id, key);
    }
    // The receivers' numbering follows the one current peer.
    if (rc == 0) {
        rc = lan_msg_add_peer_node(node.id);
    }
    return rc;
}

std::map<std::string, lan_pub_node_s *> g_pubs;

i32 publish(const std::string &topic, const std::string &content)
{
    lan_pub_node_s *&h = g_pubs[topic];
    if (h == nullptr) {
        const i32 rc = lan_pub_sub_mq_add_publish_service(topic.c_str(), &h);
        if (rc != 0) {
            return rc;
        }
    }
    return lan_pub_sub_mq_publish(h, content.c_str());
}

i32 subscribe(const std::string &topic)
{
    lan_sub_cfg_s c = {};
    snprintf(c.topic, sizeof(c.topic), "%s", topic.c_str());
    c.handler = on_push;
    c.user_data = strdup(topic.c_str());  // lives as long as the entry
    return lan_pub_sub_mq_add_subscribe_service(&c);
}

i32 start(char **argv)
{
    // Log lines would mix with the replies on stdout.
    AddOutputTerm("def_output", getenv("LAN_CHILD_LOG") != nullptr ? stderr_log : quiet_log);
    SetLogManageAttr(LOG_LEVEL_INFO);
    AddOutputTerm("child_forward", forward_log);
    g_local_key = argv[1];
    const std::string rec = "{\"lckey\":\"" + g_local_key + "\"}";
    i32 rc = wd_common_write("gw_ai", reinterpret_cast<const u8 *>(rec.data()), i32(rec.size()));
    char seq[16] = {};
    snprintf(seq, sizeof(seq), "%s", argv[5]);
    rc = rc != 0 ? rc : wd_common_write(LAN_DEV_BASE_SEQ_KEY, reinterpret_cast<const u8 *>(seq), 16);
    rc = rc != 0 ? rc : cmmod_init();
    rc = rc != 0 ? rc : system_timer_init();
    vexo_settings_set("lan.select_timeout_ms", "100");
    vexo_settings_set("lan.key2_text", argv[2]);
    gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
    vexo_test::WiredState ws;
    snprintf(ws.ip.ip, sizeof(ws.ip.ip), "%s", argv[3]);
    vexo_test::FakeWired::instance().set_state(ws);
    vexo_test::FakeWired::instance().install();
    rc = rc != 0 ? rc : lan_pro_cntl_init(0);
    lan_dev_base_set_cap(1000);
    rc = rc != 0 ? rc : lan_dev_base_module_init(argv[4]);
    rc = rc != 0 ? rc : lan_scene_linkage_init(argv[4]);
    if (rc != 0) {
        return rc;
    }
    lan_scene_linkage_base_reg_detect_local(on_detect_local);
    lan_pub_sub_mq_reg_sub_local_cb(on_sub_local);
    lan_pub_sub_mq_reg_pub_local_cb(on_pub_local);
    lan_smp_mq_recv_svc_s subs = {"LAN_SUBSCRIBE", LAN_SMP_MQ_ROLE_MASTER, on_node_subscribe, nullptr};
    return lan_simple_mq_add_recv_service(&subs);
}

i32 run(const std::string &cmd, std::istringstream &in)
{
    std::string a;
    std::string b;
    if (cmd == "n") {
        in >> a >> b;
        return accept_node(a, b);
    }
    if (cmd == "m") {
        return become_master();
    }
    if (cmd == "c") {
        lan_cluster_node_s me = {};
        lan_cluster_get_my_node(&me);
        char text[128];
        lan_cluster_master_confirm_msg_st2json(&me, text);
        return lan_cluster_send_master_confirm_msg(text);
    }
    if (cmd == "s") {
        in >> a;
        return subscribe(a);
    }
    if (cmd == "p" || cmd == "r") {
        in >> a;
        std::getline(in >> std::ws, b);
        return cmd == "p" ? publish(a, b) : lan_dp_condition_detect(a.c_str(), b.c_str());
    }
    if (cmd == "P") {
        int n = 0;
        in >> n >> a;
        i32 rc = 0;
        for (int i = 1; i <= n && rc == 0; ++i) {
            rc = publish(a, "{\"m\":" + std::to_string(i) + "}");
        }
        return rc;
    }
    if (cmd == "st") {
        u8 st = 0;
        lan_cluster_get_state(&st, nullptr);
        return st;
    }
    if (cmd == "cap") {
        return lan_dev_master_cap();
    }
    return -999;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        return 2;
    }
    vexo_test::start_runtime_base();
    vexo_test::StoreDir dir;
    if (ws_db_init(dir.path().c_str(), nullptr) != 0) {
        return 3;
    }
    emit("ready " + std::to_string(start(argv)));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string n;
        std::string cmd;
        in >> n >> cmd;
        if (cmd == "q") {
            break;
        }
        const i32 rc = run(cmd, in);
        emit("#" + n + " " + std::to_string(rc));
    }
    return 0;
}
