// The sequence table's entries as the sender holds them: every field is
// read and written under the table's mutex through these calls.
#pragma once

#include "lan_msg_reliable_trans.h"

struct lan_msg_seqno_node_s;

// The id's entry, or nullptr (not started, unknown id).
lan_msg_seqno_node_s *lan_msg_seqno_find(const char *id);
// The entry's next send number; the number is used up.
i32 lan_msg_seqno_take_send(lan_msg_seqno_node_s *node);
i32 lan_msg_seqno_send(lan_msg_seqno_node_s *node);
i32 lan_msg_seqno_recv(lan_msg_seqno_node_s *node);
void lan_msg_seqno_set_recv(lan_msg_seqno_node_s *node, i32 seq);
// 1 stored (seq newer), 0 old (*cur the last accepted).
i32 lan_msg_seqno_accept_recv(lan_msg_seqno_node_s *node, i32 seq, i32 *cur);
