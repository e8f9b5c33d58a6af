// The project's cloud stand-in: discovery, the signed and encrypted API
// envelope on /d.json, a cloud-side MQTT client on a real mosquitto and the
// broker it runs. Tests link it and script it through this header; the
// cloud_sim program runs the same code beside the sample host.
//
// It is written from the wire formats on mbedtls, cJSON, libmosquitto and
// sockets, never on the device library, so that a mistake made in the
// library is not made again here.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo_test
{
class HttpTestServer;
struct HttpTestRequest;
struct HttpTestReply;
}  // namespace vexo_test

struct mosquitto;
struct mosquitto_message;

namespace cloud_sim
{

// One device as the cloud knows it.
struct Device {
    std::string uuid;
    std::string auth_key;  // product auth key: the calls that carry "uuid"
    std::string dev_id;
    std::string sec_key;    // secret key: the calls that carry devId/gwId, the broker password
    std::string local_key;  // MQTT payload key
    std::string psk_key;
    std::string schema_id = "sim0001";
    std::string schema = "[]";
    std::string status = "enable";  // what the status query answers
};

// The devices, shared by the HTTP and the MQTT side.
class DeviceTable
{
   public:
    void put(const Device &device);  // replaces the record of the same devId
    bool by_uuid(const std::string &uuid, Device *out) const;
    bool by_id(const std::string &dev_id, Device *out) const;
    std::vector<Device> all() const;

   private:
    bool find(const std::function<bool(const Device &)> &match, Device *out) const;

    mutable std::mutex mu_;
    std::vector<Device> devices_;
};

// A device table from a JSON array of objects with the members uuid,
// authKey, devId, secKey, localKey, pskKey, schemaId, schema (text).
bool load_devices(const std::string &json, DeviceTable *table, std::string *error);

enum class KeyKind { kNone, kAuthKey, kSecretKey, kConfigured };

// One request on /d.json, as verified.
struct EnvelopeRecord {
    std::string api;
    std::string version;
    std::string id_name;  // "devId", "gwId" or ""
    std::string dev_id;
    std::string uuid;
    std::string other;
    std::string t;
    KeyKind key_kind = KeyKind::kNone;
    std::string key;      // the key that verified the call (held in memory only)
    std::string body;     // decrypted
    std::string refused;  // "" when every check passed, else the first that failed
};

// One request on a discovery path (/v2/url_config, /v1/url_config,
// /v1/dns_query, /device/dns_query, /hw).
struct DiscoveryRecord {
    std::string path;
    std::string query;
    std::string body;
    std::string refused;
};

enum class Fault {
    kNone,
    kUnsigned,      // the answer without "sign"
    kBadSign,       // one character of the sign changed
    kNotEncrypted,  // {"e":false}
    kStall,         // headers sent, the body waits for release_stalls()
    kDelay,         // the whole answer after delay_ms
    kCut,           // the connection closes in the middle of the body
    kChunked,       // chunked coding, small chunks
    kChunkedCut,    // chunked coding, the connection closes in the middle
    kHttpStatus,    // http_status with the raw_body (or an empty body)
};

// A scripted answer: for an API name on /d.json or a discovery path.
struct Answer {
    Fault fault = Fault::kNone;
    std::string result;      // JSON text of the inner "result"; "" = the handler's own
    std::string error_code;  // non-empty: {"success":false,"errorCode":..}
    std::string error_msg;
    std::string raw_body;  // non-empty: this text is the whole body
    int http_status = 500;
    int delay_ms = 0;
    int times = 0;  // how many requests it serves; 0 = until cleared
};

// How the HTTP answers' bodies end: by their length, after their chunks, or
// when the stand-in closes the connection; kCycle takes the three in turn,
// answer by answer, so that every client of the stand-in meets them all.
enum class Framing { kLength, kChunked, kClose, kCycle };

struct Options {
    Framing framing = Framing::kCycle;
    uint16_t http_port = 0;   // 0: a free port
    uint16_t https_port = 0;  // 0: a free port
    // More HTTPS listeners with the same service, for a network namespace
    // where discovery (443) and HTTP-DNS (10443, 20443) have fixed ports.
    std::vector<uint16_t> extra_https_ports;
    std::string pki_dir;                  // "": the test PKI of the source tree
    std::string dbauth_key;               // the key of "vexo.device.dbauth"
    std::string mqtt_host = "127.0.0.1";  // what discovery hands out
    uint16_t mqtt_port = 0;
    uint16_t mqtts_port = 0;
    // How far, in seconds, a command's "t" may lie from the device's clock
    // (the dynamic configuration's "validTime").
    uint32_t valid_time_s = 300;
    bool debug = false;                            // keys and decrypted bodies in the log lines
    std::function<void(const std::string &)> log;  // default: nothing
};

class CloudSim
{
   public:
    CloudSim(Options options, std::shared_ptr<DeviceTable> devices);
    ~CloudSim();
    CloudSim(const CloudSim &) = delete;
    CloudSim &operator=(const CloudSim &) = delete;

    bool ok() const;
    uint16_t http_port() const;
    uint16_t https_port() const;
    std::string http_url() const;   // http://127.0.0.1:<port>/d.json
    std::string https_url() const;  // https://localhost:<port>/d.json
    DeviceTable &devices() { return *devices_; }
    void set_mqtt_ports(uint16_t plain, uint16_t tls);

    void script(const std::string &api_or_path, const Answer &answer);
    void clear_scripts();
    void release_stalls();

    // The gateway's sub-devices as the cloud knows them: a bind adds the
    // node, an unbind or reset removes it, the list call answers them as
    // "nodes". A bind answers "schemaId" "sub_" + productKey and the schema
    // set here (default: one boolean DP 1).
    std::vector<std::string> sub_nodes() const;
    void set_sub_nodes(const std::vector<std::string> &nodes);
    void set_sub_schema(const std::string &schema);

    std::vector<EnvelopeRecord> envelopes() const;
    std::vector<DiscoveryRecord> discoveries() const;
    // The default discovery answer.
    std::string discovery_answer() const;

    // Exposed for the tests of the answer format.
    static std::string sign_answer(const std::string &key, const std::string &inner_json, uint32_t t);

   private:
    vexo_test::HttpTestReply handle(const vexo_test::HttpTestRequest &req);
    vexo_test::HttpTestReply handle_envelope(const vexo_test::HttpTestRequest &req);
    vexo_test::HttpTestReply handle_discovery(const std::string &path, const vexo_test::HttpTestRequest &req);
    bool take_script(const std::string &name, Answer *out);
    vexo_test::HttpTestReply shape(const std::string &body, const Answer &answer);
    // A 200 JSON answer in the framing the options ask for.
    vexo_test::HttpTestReply framed(const std::string &body);
    std::string default_result(const EnvelopeRecord &rec, const Device &device);
    void log(const std::string &line) const;

    Options options_;
    std::shared_ptr<DeviceTable> devices_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Answer>> scripts_;
    std::vector<EnvelopeRecord> envelopes_;
    std::vector<std::string> sub_nodes_;
    std::string sub_schema_ = R"([{"id":1,"mode":"rw","property":{"type":"bool"},"type":"obj"}])";
    std::vector<DiscoveryRecord> discoveries_;
    std::atomic<unsigned> answers_{0};
    std::unique_ptr<vexo_test::HttpTestServer> plain_;
    std::unique_ptr<vexo_test::HttpTestServer> tls_;
    std::vector<std::unique_ptr<vexo_test::HttpTestServer>> extra_;
};

// A free loopback TCP port outside 40000-40999 (where the device's MQTT
// client binds its own).
uint16_t free_port();

// Debian's mosquitto with a generated configuration: a plain and a TLS
// listener on loopback, no anonymous logins, a password file written here,
// and the access list of a cloud broker. A device account publishes only to
// its own report and media topics and subscribes only to its own command
// topic; only the other (cloud) accounts publish commands. Every client's
// id is its user name, so no login takes over another account's session.
// A test that needs a rogue publisher uses a cloud account on purpose, or a
// broker made with strict false.
class Broker
{
   public:
    struct Account {
        std::string user;
        std::string password;
        bool device = false;  // false: a cloud account, every topic
    };
    // dir holds the configuration, the password file and the broker's log.
    Broker(std::string dir, std::string pki_dir = "", bool strict = true);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // One device account per device (user devId, password md5_mid(secKey)).
    void set_accounts(const std::vector<Account> &accounts);
    static std::vector<Account> device_accounts(const std::vector<Device> &devices);
    // Starts it (ports chosen on the first start, kept on later ones) and
    // waits until both listeners take connections.
    bool start(uint16_t port = 0, uint16_t tls_port = 0);
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    std::string log_text() const;

    // One line of the broker's password file ("user:$7$...").
    static std::string password_line(const std::string &user, const std::string &password);

   private:
    enum class Launch { up, ended, late };
    // One start of the broker on port_ and tls_port_.
    Launch launch();

    std::string dir_;
    std::string pki_dir_;
    std::vector<Account> accounts_;
    bool strict_ = true;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
};

// A message the cloud received from a device.
struct MqttRecord {
    std::string topic;
    std::string dev_id;
    uint32_t sequence = 0;
    uint32_t source = 0;
    int protocol = -1;
    long long t = 0;
    std::string data;     // the "data" member as JSON text
    std::string message;  // the whole decrypted object
    std::string raw;      // the payload as received
    std::string refused;  // "" when decoded, else why not
};

// The cloud's MQTT client: subscribes the devices' report and media topics
// and publishes commands.
class MqttCloud
{
   public:
    MqttCloud(std::shared_ptr<DeviceTable> devices, std::function<void(const std::string &)> log = nullptr,
              bool debug = false);
    ~MqttCloud();
    MqttCloud(const MqttCloud &) = delete;
    MqttCloud &operator=(const MqttCloud &) = delete;

    // Connects and starts the client's thread; the subscriptions follow on
    // every (re)connection. wait_ready() tells when they stand.
    bool connect(const std::string &host, uint16_t port, const std::string &user,
                 const std::string &password);
    bool wait_ready(int timeout_ms = 10000) const;
    void disconnect();

    // {"protocol":P,"t":now,"data":D[,"ackId":A]} as 2.2 with source 2 and the
    // next sequence number on smart/device/in/<devId>; the sequence number,
    // or -1 when the device is unknown or the publish failed.
    long long publish_command(const std::string &dev_id, int protocol, const std::string &data_json,
                              const std::string &ack_id = "", int qos = 1);
    // The same with the members of the object top_json added beside
    // "protocol", "t" and "data" (for commands that carry a top-level "type"),
    // or replacing them (a "t" of the past or the future).
    long long publish_command_with(const std::string &dev_id, int protocol, const std::string &data_json,
                                   const std::string &top_json, const std::string &ack_id = "", int qos = 1);

    std::vector<MqttRecord> records() const;

   private:
    static void on_connect(struct mosquitto *mosq, void *self, int rc);
    static void on_subscribe(struct mosquitto *mosq, void *self, int mid, int count, const int *granted);
    static void on_message(struct mosquitto *mosq, void *self, const struct mosquitto_message *msg);
    void record(const std::string &topic, const std::string &payload);

    std::shared_ptr<DeviceTable> devices_;
    std::function<void(const std::string &)> log_;
    bool debug_;
    struct mosquitto *mosq_ = nullptr;
    mutable std::mutex mu_;
    mutable std::condition_variable ready_;
    std::vector<MqttRecord> records_;
    uint32_t sequence_ = 0;
    int subscribed_ = 0;
};

// The stand-in's secret-free name of a key kind, for log lines.
const char *key_kind_name(KeyKind kind);

}  // namespace cloud_sim
