// The cloud's MQTT client on libmosquitto: it decodes what the devices
// report and publishes their commands, both as 2.2 payloads under each
// device's local key.
#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "cloud_sim/cloud_sim.h"
#include "sim_wire.h"

namespace cloud_sim
{

namespace
{

constexpr const char *kOutPrefix = "smart/device/out/";
constexpr const char *kMediaPrefix = "d/m/o/";
constexpr const char *kInPrefix = "smart/device/in/";
constexpr uint32_t kCloudSource = 2;
constexpr int kKeepAlive = 60;

// The library's global setup belongs to the process, not to one client, so the flag is shared by
// all MqttCloud objects.
std::once_flag lib_once;

// rfind with a start position of 0 can match only at index 0, so a mismatch costs one comparison
// and no search through the string.
bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

MqttCloud::MqttCloud(std::shared_ptr<DeviceTable> devices, std::function<void(const std::string &)> log,
                     bool debug)
    : devices_(std::move(devices)), log_(std::move(log)), debug_(debug)
{
    std::call_once(lib_once, [] { mosquitto_lib_init(); });
}

MqttCloud::~MqttCloud()
{
    disconnect();
}

// True means that the client's thread runs, not that the broker has accepted it; wait_ready()
// tells when reports can arrive. An earlier connection is dropped first, so calling this again is
// allowed.
bool MqttCloud::connect(const std::string &host, uint16_t port, const std::string &user,
                        const std::string &password)
{
    disconnect();
    // The random suffix keeps two clients from sharing an id, since a broker drops the older of
    // two equal ids. The session is clean, so subscriptions are made anew on each connect, and
    // `this` comes back as `self` in the static callbacks.
    mosq_ = mosquitto_new(("cloud_sim_" + random_hex(4)).c_str(), true, this);
    if (mosq_ == nullptr) {
        return false;
    }
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    // The callbacks are set before the loop thread starts, so the first connect result can't slip
    // past them.
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    // Retries start after 1 second and are capped at 2, without exponential growth, so a restarted
    // broker is found again quickly.
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    // The client's thread keeps trying while the broker is down, so a broker
    // restart needs nothing from the caller.
    const int rc = mosquitto_connect_async(mosq_, host.c_str(), port, kKeepAlive);
    if ((rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) || mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    return true;
}

// Ready means that both subscriptions made in on_connect have been acknowledged. Returns false if
// that hasn't happened within the timeout.
bool MqttCloud::wait_ready(int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return subscribed_ >= 2; });
}

void MqttCloud::disconnect()
{
    if (mosq_ == nullptr) {
        return;
    }
    // The order matters: the disconnect request lets the loop thread finish, the unforced stop
    // joins it, and only then may the handle be destroyed. mu_ is taken after the join, because
    // callbacks on that thread lock it too.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    subscribed_ = 0;
}

// Runs on the client's thread after every connection attempt that gets an answer, reconnects
// included. The count goes back to 0 because a clean session starts without subscriptions, and
// wait_ready() must not count acknowledgements from the previous one.
void MqttCloud::on_connect(struct mosquitto *mosq, void *self, int rc)
{
    auto *cloud = static_cast<MqttCloud *>(self);
    {
        std::lock_guard<std::mutex> lock(cloud->mu_);
        cloud->subscribed_ = 0;
    }
    if (cloud->log_) {
        cloud->log_("mqtt cloud client connect: " + std::string(mosquitto_connack_string(rc)));
    }
    if (rc == 0) {
        mosquitto_subscribe(mosq, nullptr, "smart/device/out/#", 1);
        mosquitto_subscribe(mosq, nullptr, "d/m/o/#", 1);
    }
}

void MqttCloud::on_subscribe(struct mosquitto *, void *self, int, int, const int *)
{
    auto *cloud = static_cast<MqttCloud *>(self);
    std::lock_guard<std::mutex> lock(cloud->mu_);
    ++cloud->subscribed_;
    cloud->ready_.notify_all();
}

void MqttCloud::on_message(struct mosquitto *, void *self, const struct mosquitto_message *msg)
{
    auto *cloud = static_cast<MqttCloud *>(self);
    // A payload isn't terminated and may hold zero bytes, so the string is built from its length.
    cloud->record(msg->topic,
                  std::string(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen)));
}

// Turns one message into a record, which is kept even when it is refused: an empty `refused` marks
// a decoded report, otherwise it holds the reason. Media frames skip decoding and leave `refused`
// empty as well.
void MqttCloud::record(const std::string &topic, const std::string &payload)
{
    MqttRecord rec;
    rec.topic = topic;
    rec.raw = payload;
    Device device;
    if (starts_with(topic, kMediaPrefix)) {
        rec.dev_id = topic.substr(strlen(kMediaPrefix));  // media frames are kept as they came
    } else if (!starts_with(topic, kOutPrefix)) {
        // The id is stored before the lookup, so a record from an unknown device still names it.
        rec.refused = "unexpected topic";
    } else if (rec.dev_id = topic.substr(strlen(kOutPrefix)); !devices_->by_id(rec.dev_id, &device)) {
        rec.refused = "unknown device";
    } else {
        Payload22 p;
        // The decoded fields are copied whether or not decoding succeeded. The JSON is parsed only
        // on success; otherwise `json` stays null, which the cJSON lookups and the delete accept.
        rec.refused = payload22_decode(device.local_key, payload, &p);
        rec.sequence = p.sequence;
        rec.source = p.source;
        rec.message = p.plain;
        cJSON *json = rec.refused.empty() ? cJSON_Parse(p.plain.c_str()) : nullptr;
        const cJSON *protocol = cJSON_GetObjectItemCaseSensitive(json, "protocol");
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(json, "t");
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
        if (rec.refused.empty() && (!cJSON_IsNumber(protocol) || !cJSON_IsNumber(t) || data == nullptr)) {
            rec.refused = "not {\"protocol\",\"t\",\"data\"}";
        } else if (rec.refused.empty()) {
            rec.protocol = protocol->valueint;
            rec.t = static_cast<long long>(t->valuedouble);
            // `data` points into the parsed tree, so it is printed before the tree is deleted. It
            // is stored as JSON text, so a string value keeps its quotes.
            char *text = cJSON_PrintUnformatted(data);
            rec.data = text != nullptr ? text : "";
            cJSON_free(text);
        }
        cJSON_Delete(json);
    }
    // The log callback runs without mu_ held, so it may call records() without a deadlock.
    if (log_) {
        std::string line = "mqtt " + topic + " seq=" + std::to_string(rec.sequence) +
                           " protocol=" + std::to_string(rec.protocol) +
                           (rec.refused.empty() ? ": ok data=" + rec.data : ": refused, " + rec.refused);
        // Upgrade progress travels as plain JSON, not as a 2.2 payload.
        if (!rec.refused.empty() && payload.size() > 1 && payload.front() == '{' && payload.back() == '}') {
            line = "mqtt " + topic + " plain JSON: " + payload;
        }
        if (debug_) {
            line += " message=" + rec.message;
        }
        log_(line);
    }
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(rec));
}

long long MqttCloud::publish_command(const std::string &dev_id, int protocol, const std::string &data_json,
                                     const std::string &ack_id, int qos)
{
    return publish_command_with(dev_id, protocol, data_json, "{}", ack_id, qos);
}

// Returns the sequence number sent, or -1 if nothing was handed over: no connection object,
// invalid JSON, a top_json that isn't an object, or an unknown device. Success means that
// libmosquitto accepted the message, not that the device got it.
long long MqttCloud::publish_command_with(const std::string &dev_id, int protocol, const std::string &data_json,
                                          const std::string &top_json, const std::string &ack_id, int qos)
{
    Device device;
    cJSON *data = cJSON_Parse(data_json.c_str());
    cJSON *top = cJSON_Parse(top_json.c_str());
    if (mosq_ == nullptr || data == nullptr || !cJSON_IsObject(top) || !devices_->by_id(dev_id, &device)) {
        cJSON_Delete(data);
        cJSON_Delete(top);
        return -1;
    }
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "protocol", protocol);
    cJSON_AddNumberToObject(msg, "t", now_seconds());
    // `msg` owns `data` from here on, so deleting `msg` later frees both.
    cJSON_AddItemToObject(msg, "data", data);
    if (!ack_id.empty()) {
        cJSON_AddStringToObject(msg, "ackId", ack_id.c_str());
    }
    // A top member replaces the one of the same name ("t" for a stale
    // command, say).
    while (top->child != nullptr) {
        cJSON *member = cJSON_DetachItemViaPointer(top, top->child);
        const std::string name = member->string;  // the replacement renames the member
        if (cJSON_GetObjectItemCaseSensitive(msg, name.c_str()) != nullptr) {
            cJSON_ReplaceItemInObjectCaseSensitive(msg, name.c_str(), member);
        } else {
            cJSON_AddItemToObject(msg, member->string, member);
        }
    }
    cJSON_Delete(top);
    char *text = cJSON_PrintUnformatted(msg);
    const std::string plain = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(msg);
    uint32_t sequence = 0;
    {
        // Only the increment needs the lock; encoding and publishing run outside it. A number is
        // used up even if the publish fails, so numbers can have gaps but don't repeat within one
        // object.
        std::lock_guard<std::mutex> lock(mu_);
        sequence = ++sequence_;
    }
    const std::string payload = payload22_encode(device.local_key, sequence, kCloudSource, plain);
    const std::string topic = kInPrefix + dev_id;
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, false);
    if (log_) {
        log_("mqtt command " + topic + " seq=" + std::to_string(sequence) +
             " protocol=" + std::to_string(protocol) + (rc == MOSQ_ERR_SUCCESS ? ": sent" : ": not sent"));
    }
    return rc == MOSQ_ERR_SUCCESS ? static_cast<long long>(sequence) : -1;
}

// Returns a copy, since the client's thread may append to the list at any moment.
std::vector<MqttRecord> MqttCloud::records() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

}  // namespace cloud_sim
