// A receive service's record: the user data LAN RPC hands back to the
// receive step with every request of the service's name.
#pragma once

#include "lan_simple_mq.h"

struct lan_smp_mq_recv_node_s {
    lan_smp_mq_recv_node_s *next;
    char name[LAN_SMP_MQ_NAME_LEN];
    u8 role;
    lan_smp_mq_handler handler;
    void *user_data;
};
