// What the files of the cloud message layer share: the session handle with
// its use count, the topics, and the helpers that the direct connection
// reuses.
#pragma once

#include "gw_intf.h"
#include "mqc_app.h"

namespace vexo::mqc
{

// Holds the session handle for one call: nullptr before a start and after
// mqc_app_quit, whose wait for the handle's last user this guard makes
// safe (the client frees the handle when it ends).
class HandleUse
{
   public:
    HandleUse();
    ~HandleUse();
    HandleUse(const HandleUse &) = delete;
    HandleUse &operator=(const HandleUse &) = delete;
    mqtt_hand_s *get() const { return hand_; }
    // The handle when its session is connected and subscribed, else nullptr.
    mqtt_hand_s *connected() const;

   private:
    mqtt_hand_s *hand_;
};

// The receive path of the session, for a caller that feeds it payloads
// directly (the fuzz target).
void recv_payload(char *payload, i32 len);

// "d/m/o/" + device id, set by mqc_app_start.
const char *media_topic();
// Synchronous media publishes, one at a time (created by mqc_app_init).
mutex_handle media_mutex();
sem_handle media_sem();
i32 media_result();
void media_init_state(i32 result);

// Lowercase hex of bytes 4..11 of the MD5 digest of text: the broker
// password derived from a key. out holds 17 bytes.
void md5_mid_hex(const char *text, char out[17]);

// Overwrites memory that held a secret.
void wipe(void *p, size_t n);

struct broker_s {
    const char *url;  // points into the activation record given
    u16 port;
    u32 tls;
};

// The broker of the cloud session for the record's URL/TLS mode: the first
// set address of the mode's order. false when none is set.
bool choose_broker(const gw_actv_if_s &ai, broker_s *out);
// The address stored in the record with the endpoint whose url choose_broker
// gave ("" when none).
const char *stored_ip_of(const gw_actv_if_s &ai, const char *url);

}  // namespace vexo::mqc
