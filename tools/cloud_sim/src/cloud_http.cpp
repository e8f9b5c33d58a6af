// The stand-in's HTTP(S) side: discovery and the API envelope on /d.json.
// Every request is verified as the cloud would (order, sign, key, body, time)
// and recorded; every answer is built, signed and encrypted here.
#include <cjson/cJSON.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "cloud_sim/cloud_sim.h"
#include "http_test_server.h"
#include "assist_api.h"
#include "carrier_api.h"
#include "timer_api.h"
#include "linkage_api.h"
#include "upgrade_api.h"
#include "sim_wire.h"

namespace cloud_sim
{

using vexo_test::HttpTestReply;
using vexo_test::HttpTestRequest;
using vexo_test::HttpTestServer;

namespace
{

// The one API whose key comes from options_.dbauth_key. handle_envelope() tests for it before
// looking up a device, so it works without a known uuid or devId.
constexpr const char *kDbAuthApi = "vexo.device.dbauth";
constexpr const char *kJsonHeader = "Content-Type: application/json\r\n";
// Bytes of body per chunk, small enough that names and values are split across chunks: a 20-byte
// body goes out as 7, 7 and 6.
constexpr size_t kChunkPiece = 7;

// Json owns the root of a tree, and deleting the root frees everything below it. Nodes that are
// hung into a tree therefore stay raw pointers; a second owner would free them twice.
struct JsonDeleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// cJSON allocates the text, so it is copied and then released with cJSON_free. A failed print
// gives an empty string.
std::string print(const cJSON *json)
{
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

// A null object, a missing member and a member that is not a string all give "", so callers need
// only test for empty. The name must match in case.
std::string text_member(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Keeps order, repeats and the raw text: nothing is percent-decoded, so the sign check in
// handle_envelope() works on the characters as sent. Each item is split at its first "=": "a=1&b"
// gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> split_query(const std::string &query)
{
    std::vector<std::pair<std::string, std::string>> params;
    size_t pos = 0;
    // The <= gives a trailing "&" its own empty item, so "a=1&" yields two pairs and the callers'
    // key checks see the second. An empty query is excluded because it would otherwise yield one
    // empty pair.
    while (pos <= query.size() && !query.empty()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) {
            amp = query.size();
        }
        const std::string item = query.substr(pos, amp - pos);
        const size_t eq = item.find('=');
        params.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        pos = amp + 1;
    }
    return params;
}

// The CA of the test PKI as Base64 DER, for "caArr".
std::string ca_base64()
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::string out;
    if (mbedtls_x509_crt_parse_file(&crt, HttpTestServer::pki_path("ca.pem").c_str()) == 0) {
        // raw is the DER form held inside crt and goes away with it, so it is encoded before the
        // free below. If the parse does not return 0, out stays empty and "caArr" carries one
        // empty string.
        out = base64_encode(std::string(reinterpret_cast<const char *>(crt.raw.p), crt.raw.len));
    }
    mbedtls_x509_crt_free(&crt);
    return out;
}

// The caller must hang the returned node into a tree, which then owns it.
cJSON *slot(const std::string &addr)
{
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "addr", addr.c_str());
    cJSON *ips = cJSON_AddArrayToObject(obj, "ips");
    cJSON_AddItemToArray(ips, cJSON_CreateString("127.0.0.1"));
    return obj;
}

// A 200 JSON answer in small chunks.
HttpTestReply chunked_json(const std::string &body)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < body.size(); at += kChunkPiece) {
        pieces.push_back(body.substr(at, kChunkPiece));
    }
    return HttpTestReply::chunked(200, pieces, kJsonHeader);
}

// Makes a new array on each call, because a cJSON node can belong to one tree only and the callers
// add one per host.
cJSON *loopback_ips()
{
    cJSON *ips = cJSON_CreateArray();
    cJSON_AddItemToArray(ips, cJSON_CreateString("127.0.0.1"));
    return ips;
}

}  // namespace

const char *key_kind_name(KeyKind kind)
{
    switch (kind) {
        case KeyKind::kAuthKey:
            return "auth key";
        case KeyKind::kSecretKey:
            return "secret key";
        case KeyKind::kConfigured:
            return "configured key";
        default:
            return "none";
    }
}

// ---- the device table ----------------------------------------------------------

void DeviceTable::put(const Device &device)
{
    std::lock_guard<std::mutex> lock(mu_);
    // dev_id is the identity here: putting a device again overwrites its entry in place and keeps
    // its position. Two devices with different dev_id but the same uuid both stay, and by_uuid()
    // finds the earlier one.
    for (Device &d : devices_) {
        if (d.dev_id == device.dev_id) {
            d = device;
            return;
        }
    }
    devices_.push_back(device);
}

// Copies the match out under the lock, so the caller holds no reference into devices_ that a later
// put() could invalidate. The predicate runs with mu_ held and must not call back into the table.
// On false, out is untouched.
bool DeviceTable::find(const std::function<bool(const Device &)> &match, Device *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = std::find_if(devices_.begin(), devices_.end(), match);
    if (it == devices_.end()) {
        return false;
    }
    *out = *it;
    return true;
}

bool DeviceTable::by_uuid(const std::string &uuid, Device *out) const
{
    // The empty test comes first because put() accepts any device: a request without a uuid would
    // otherwise match an entry whose uuid is empty.
    return !uuid.empty() && find([&](const Device &d) { return d.uuid == uuid; }, out);
}

bool DeviceTable::by_id(const std::string &dev_id, Device *out) const
{
    return !dev_id.empty() && find([&](const Device &d) { return d.dev_id == dev_id; }, out);
}

std::vector<Device> DeviceTable::all() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return devices_;
}

// Entries are checked and put one at a time, so a bad third entry returns false with the first two
// already in the table. The error text is written only on failure, and an empty array succeeds
// without adding anything.
bool load_devices(const std::string &json, DeviceTable *table, std::string *error)
{
    Json root(cJSON_Parse(json.c_str()));
    if (!cJSON_IsArray(root.get())) {
        *error = "the device file is not a JSON array";
        return false;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, root.get())
    {
        Device d;
        d.uuid = text_member(item, "uuid");
        d.auth_key = text_member(item, "authKey");
        d.dev_id = text_member(item, "devId");
        d.sec_key = text_member(item, "secKey");
        d.local_key = text_member(item, "localKey");
        d.psk_key = text_member(item, "pskKey");
        // Assigned only when given, so that an absent or empty member leaves the value a new
        // Device starts with.
        if (!text_member(item, "schemaId").empty()) {
            d.schema_id = text_member(item, "schemaId");
        }
        if (!text_member(item, "schema").empty()) {
            d.schema = text_member(item, "schema");
        }
        // pskKey is not required: default_result() makes up a random one for a device without it.
        if (d.uuid.empty() || d.auth_key.empty() || d.dev_id.empty() || d.sec_key.empty() ||
            d.local_key.size() < 16) {
            *error = "a device needs uuid, authKey, devId, secKey and a 16-character localKey";
            return false;
        }
        table->put(d);
    }
    return true;
}

// ---- the server -----------------------------------------------------------------

CloudSim::CloudSim(Options options, std::shared_ptr<DeviceTable> devices)
    : options_(std::move(options)), devices_(std::move(devices))
{
    // A missing table is replaced by an empty one, so the rest of the class can use devices_
    // without a null test. A table that is passed in stays shared with the caller, whose later
    // put() calls are seen by the next request.
    if (!devices_) {
        devices_ = std::make_shared<DeviceTable>();
    }
    if (!options_.pki_dir.empty()) {
        // Must come before the servers are made, since they are given "server.pem" by name alone.
        HttpTestServer::set_pki_dir(options_.pki_dir);
    }
    // Port 0 is bound as the kernel chooses it: a port found free and bound
    // later may be taken in between, by any process's outgoing connection.
    plain_ = std::make_unique<HttpTestServer>(false, "server.pem", options_.http_port);
    tls_ = std::make_unique<HttpTestServer>(true, "server.pem", options_.https_port);
    // The lambda keeps this, so the object has to stay at its address while the servers live. All
    // servers lead into the same handle(), possibly at the same time, which is why the records,
    // scripts and sub-device list are guarded by mu_.
    auto handler = [this](const HttpTestRequest &req) { return handle(req); };
    plain_->set_handler(handler);
    tls_->set_handler(handler);
    for (uint16_t port : options_.extra_https_ports) {
        extra_.push_back(std::make_unique<HttpTestServer>(true, "server.pem", port));
        extra_.back()->set_handler(handler);
    }
}

// The servers go first: their threads call handle() until they are joined.
CloudSim::~CloudSim()
{
    extra_.clear();
    tls_.reset();
    plain_.reset();
}

// Covers the two main servers; the state of the extra HTTPS ports is not part of the result.
bool CloudSim::ok() const
{
    return plain_->ok() && tls_->ok();
}
uint16_t CloudSim::http_port() const
{
    return plain_->port();
}
uint16_t CloudSim::https_port() const
{
    return tls_->port();
}
std::string CloudSim::http_url() const
{
    return plain_->url("/d.json");
}
std::string CloudSim::https_url() const
{
    return tls_->url("/d.json");
}

// May be called while the servers run. discovery_answer() reads both ports under the same lock, so
// an answer cannot mix an old port with a new one.
void CloudSim::set_mqtt_ports(uint16_t plain, uint16_t tls)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_.mqtt_port = plain;
    options_.mqtts_port = tls;
}

// Entries are appended and searched from the front, so for the same name the one scripted first is
// used first. The name is an API name, a discovery path, or "*" for whichever request comes next.
void CloudSim::script(const std::string &api_or_path, const Answer &answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.emplace_back(api_or_path, answer);
}

void CloudSim::clear_scripts()
{
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.clear();
}

void CloudSim::release_stalls()
{
    plain_->release_stalls();
    tls_->release_stalls();
    for (const auto &server : extra_) {
        server->release_stalls();
    }
}

std::vector<EnvelopeRecord> CloudSim::envelopes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return envelopes_;
}

std::vector<DiscoveryRecord> CloudSim::discoveries() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return discoveries_;
}

void CloudSim::log(const std::string &line) const
{
    // The callback runs on the servers' threads, so it must cope with overlapping calls. mu_ is
    // not held at the places that log, so the callback may itself call envelopes() or script().
    if (options_.log) {
        options_.log(line);
    }
}

// The first entry whose name fits, or is "*", wins, so an early lasting "*" hides everything after
// it. With times = 2 an entry serves two requests and is erased on the second; with times = 0 it
// stays until clear_scripts(). On false, out keeps its content, which handle_envelope() relies on.
bool CloudSim::take_script(const std::string &name, Answer *out)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->first != name && it->first != "*") {
            continue;
        }
        *out = it->second;
        // The copy above is taken before the count drops, and erase() invalidates the iterator, so
        // the function returns without touching it again.
        if (it->second.times > 0 && --it->second.times == 0) {
            scripts_.erase(it);
        }
        return true;
    }
    return false;
}

HttpTestReply CloudSim::framed(const std::string &body)
{
    Framing framing = options_.framing;
    if (framing == Framing::kCycle) {
        // The counter advances only in this mode, and successive answers take the values 0, 1, 2,
        // 0 and so on. The cast relies on those three values being real framings and not kCycle
        // itself.
        framing = static_cast<Framing>(answers_++ % 3);
    }
    switch (framing) {
        case Framing::kChunked:
            return chunked_json(body);
        case Framing::kClose:
            return HttpTestReply::until_close(200, body, kJsonHeader);
        default:
            return HttpTestReply::make(200, body, kJsonHeader);
    }
}

// Turns a finished body into a reply and applies the transport faults. Faults that alter the
// content, such as kUnsigned, were already applied by the caller and take the default branch. A
// fault that depends on a certain framing sets its own, whatever options_.framing says;
// kHttpStatus sends the scripted raw_body and ignores body.
HttpTestReply CloudSim::shape(const std::string &body, const Answer &answer)
{
    HttpTestReply reply;
    switch (answer.fault) {
        case Fault::kHttpStatus:
            return HttpTestReply::make(answer.http_status, answer.raw_body, kJsonHeader);
        case Fault::kChunked:
            return chunked_json(body);
        case Fault::kChunkedCut:
            reply = chunked_json(body);
            // Halfway through the chunked body, counted from the start of the reply. With the body
            // at offset 100 and 300 bytes in total this is 100 + 150 - 50 = 200, the middle of the
            // 200 body bytes.
            reply.cut_after = reply.body_offset() + reply.bytes.size() / 2 - reply.body_offset() / 2;
            return reply;
        case Fault::kStall:
        case Fault::kCut:
            break;  // both need the length to place their fault
        case Fault::kDelay:
            // Holds up only the thread serving this request: the callers have released mu_ by now,
            // so other requests go on.
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
            return framed(body);
        default:
            return framed(body);
    }
    reply = HttpTestReply::make(200, body, kJsonHeader);
    // The stall is placed where the body starts, the cut in the middle of it: a 50-byte body at
    // offset 120 is cut at 120 + 25 = 145.
    if (answer.fault == Fault::kStall) {
        reply.stall_after = reply.body_offset();
    } else {
        reply.cut_after = reply.body_offset() + body.size() / 2;
    }
    return reply;
}

HttpTestReply CloudSim::handle(const HttpTestRequest &req)
{
    // Without a query q is npos and substr() takes the whole target, so both forms are routed
    // alike. An unknown path gets a 404 and a log line, but no record and no look at the scripts.
    const size_t q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    if (path == "/d.json") {
        return handle_envelope(req);
    }
    if (path == "/v2/url_config" || path == "/v1/url_config" || path == "/v1/dns_query" ||
        path == "/device/dns_query" || path == "/hw") {
        return handle_discovery(path, req);
    }
    log("http " + req.method + " " + path + ": unknown path");
    return HttpTestReply::make(404, "");
}

// ---- discovery ------------------------------------------------------------------

std::string CloudSim::discovery_answer() const
{
    uint16_t mqtt = 0;
    uint16_t mqtts = 0;
    std::string host;
    {
        // The settings are copied in one step and the lock is released before the slower work,
        // which includes reading the CA file.
        std::lock_guard<std::mutex> lock(mu_);
        mqtt = options_.mqtt_port;
        mqtts = options_.mqtts_port;
        host = options_.mqtt_host;
    }
    Json root(cJSON_CreateObject());
    cJSON_AddItemToObject(root.get(), "httpUrl", slot(http_url()));
    cJSON_AddItemToObject(root.get(), "mqttUrl", slot(host + ":" + std::to_string(mqtt)));
    cJSON_AddItemToObject(root.get(), "httpsSelfUrl", slot(https_url()));
    // The TLS broker is always named localhost; options_.mqtt_host shapes only the plain address
    // above.
    cJSON_AddItemToObject(root.get(), "mqttsSelfUrl", slot("localhost:" + std::to_string(mqtts)));
    cJSON *ca = cJSON_AddArrayToObject(root.get(), "caArr");
    cJSON_AddItemToArray(ca, cJSON_CreateString(ca_base64().c_str()));
    return print(root.get());
}

// Each path has its own checks, and an empty rec.refused means the request passed. Refused
// requests are recorded and logged like the others, and a script for the path can replace or
// damage the answer in either case. Unless scripted, a refusal also goes out with status 200, so
// only its JSON tells it apart.
HttpTestReply CloudSim::handle_discovery(const std::string &path, const HttpTestRequest &req)
{
    DiscoveryRecord rec;
    rec.path = path;
    const size_t q = req.target.find('?');
    rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    rec.body = req.body;
    Json body(cJSON_Parse(req.body.c_str()));
    std::string answer;

    if (path == "/v2/url_config" || path == "/v1/url_config") {
        // The members in the order the device writes them; only the signed
        // form carries the identity and the sign.
        const bool signed_form = path == "/v2/url_config";
        std::vector<std::string> names;
        const cJSON *item = nullptr;
        if (cJSON_IsObject(body.get())) {
            cJSON_ArrayForEach(item, body.get())
            {
                names.push_back(item->string);
            }
        }
        const std::vector<std::string> want_signed = {"region", "env", "uuid", "ts", "sign", "config"};
        // Comparing the whole list checks presence, order, repeats and extra members at once. The
        // unsigned form may leave out "env", but if present it must come before "config".
        const bool order_ok = signed_form ? names == want_signed
                                          : (names == std::vector<std::string>{"env", "config"} ||
                                             names == std::vector<std::string>{"config"});
        if (req.method != "POST" || !cJSON_IsObject(body.get())) {
            rec.refused = "not a POST of a JSON object";
        } else if (!order_ok) {
            rec.refused = "members missing or out of order";
        } else if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(body.get(), "config"))) {
            rec.refused = "no config array";
        } else if (signed_form) {
            Device device;
            const cJSON *ts = cJSON_GetObjectItemCaseSensitive(body.get(), "ts");
            if (!devices_->by_uuid(text_member(body.get(), "uuid"), &device)) {
                rec.refused = "unknown uuid";
            } else if (!cJSON_IsNumber(ts)) {
                rec.refused = "ts is not a number";
            } else {
                // The signed text lists its fields by name in alphabetical order, not in the order
                // of the body. The cast makes ts print as a whole number: to_string() on the
                // double 5 would give "5.000000" and the sign would not match.
                const std::string input =
                    "env=" + text_member(body.get(), "env") + "&region=" + text_member(body.get(), "region") +
                    "&ts=" + std::to_string(static_cast<uint32_t>(ts->valuedouble)) + "&uuid=" + device.uuid;
                if (base64_encode(hmac_sha256(device.auth_key, input)) != text_member(body.get(), "sign")) {
                    rec.refused = "bad sign";
                }
            }
        }
        answer = rec.refused.empty() ? discovery_answer()
                                     : "{\"errcode\":\"SIGN_ERROR\",\"errmsg\":\"" + rec.refused + "\"}";
    } else if (path == "/v1/dns_query") {
        Json out(cJSON_CreateObject());
        const cJSON *item = nullptr;
        if (!cJSON_IsArray(body.get())) {
            rec.refused = "not a JSON array";
        } else {
            cJSON_ArrayForEach(item, body.get())
            {
                const std::string domain = text_member(item, "domain");
                if (domain.empty()) {
                    rec.refused = "an entry without domain";
                    break;
                }
                // The answer is an object keyed by domain, and an empty request array gives "{}".
                // The list is called "Ips" with a capital here but "ips" in the other answers.
                cJSON *entry = cJSON_AddObjectToObject(out.get(), domain.c_str());
                cJSON_AddItemToObject(entry, "Ips", loopback_ips());
            }
        }
        answer = rec.refused.empty() ? print(out.get()) : "{\"errcode\":\"PARAM_ERROR\"}";
    } else if (path == "/device/dns_query") {
        Json out(cJSON_CreateArray());
        const cJSON *item = nullptr;
        if (!cJSON_IsArray(body.get())) {
            rec.refused = "not a JSON array";
        } else {
            cJSON_ArrayForEach(item, body.get())
            {
                const std::string host = text_member(item, "host");
                const cJSON *port = cJSON_GetObjectItemCaseSensitive(item, "port");
                if (host.empty() || !cJSON_IsNumber(port)) {
                    rec.refused = "an entry without host or port";
                    break;
                }
                // Created only after the checks, so that the break above leaves no loose node
                // behind; out takes ownership at the end of the loop body.
                cJSON *entry = cJSON_CreateObject();
                cJSON_AddStringToObject(entry, "host", host.c_str());
                cJSON_AddNumberToObject(entry, "port", port->valuedouble);
                // Only a JSON true asks for the list. A missing member, a false or the number 1
                // leaves it out of the entry.
                if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "need_ip"))) {
                    cJSON_AddItemToObject(entry, "ips", loopback_ips());
                }
                if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "need_ca"))) {
                    cJSON *ca = cJSON_AddArrayToObject(entry, "caArr");
                    cJSON_AddItemToArray(ca, cJSON_CreateString(ca_base64().c_str()));
                }
                cJSON_AddItemToArray(out.get(), entry);
            }
        }
        answer = rec.refused.empty() ? print(out.get()) : "{\"errcode\":\"PARAM_ERROR\"}";
    } else {  // /hw
        Json out(cJSON_CreateArray());
        int hosts = 0;
        // "host=a&host=b" gives two entries in that order. A host without a value is refused, and
        // whatever was built so far is dropped with out.
        for (const auto &[key, value] : split_query(rec.query)) {
            if (key != "host" || value.empty()) {
                rec.refused = "a parameter other than host";
                break;
            }
            cJSON *entry = cJSON_CreateObject();
            cJSON_AddStringToObject(entry, "host", value.c_str());
            cJSON_AddItemToObject(entry, "ips", loopback_ips());
            cJSON_AddItemToArray(out.get(), entry);
            ++hosts;
        }
        // Tested only if the loop found nothing, so that the first reason is the one recorded. A
        // request without a query ends here with hosts at 0.
        if (rec.refused.empty() && (req.method != "GET" || hosts == 0 || hosts > 3)) {
            rec.refused = "not a GET of one to three hosts";
        }
        answer = rec.refused.empty() ? print(out.get()) : "{\"errcode\":\"PARAM_ERROR\"}";
    }

    log("discovery " + path + (rec.refused.empty() ? ": ok" : ": refused, " + rec.refused));
    {
        // Recorded before the reply is shaped, so a test can read the request while its answer is
        // still being delayed.
        std::lock_guard<std::mutex> lock(mu_);
        discoveries_.push_back(rec);
    }
    Answer scripted;
    if (take_script(path, &scripted)) {
        // A script without raw_body keeps the regular answer and adds only its fault.
        return shape(scripted.raw_body.empty() ? answer : scripted.raw_body, scripted);
    }
    return framed(answer);
}

// ---- the envelope ---------------------------------------------------------------

std::string CloudSim::sign_answer(const std::string &key, const std::string &inner_json, uint32_t t)
{
    const std::string result = base64_encode(aes_ecb_encrypt(key, inner_json));
    const std::string ts = std::to_string(t);
    // The sign covers the Base64 text, not the JSON inside, and ends with the key: for t = 5 it is
    // taken over "result=<Base64>||t=5||<key>". The same text of t must go into the answer, or the
    // receiver computes another sign.
    const std::string sign = md5_mid("result=" + result + "||t=" + ts + "||" + key);
    return "{\"result\":\"" + result + "\",\"t\":" + ts + ",\"sign\":\"" + sign + "\"}";
}

// Gives the result as JSON text for a request that passed every check. The API modules are asked
// first and say whether the call is theirs; the branches here take the rest, and an API that
// nobody knows gets "true". For the dbauth call no device was looked up, so device holds only its
// initial values.
std::string CloudSim::default_result(const EnvelopeRecord &rec, const Device &device)
{
    Json out(cJSON_CreateObject());
    const std::string &api = rec.api;
    if (api == kSnInfoApi) {
        return sn_info_result(rec.body);
    }
    if (std::string timers; timer_api_result(api, rec.body, &timers)) {
        return timers;
    }
    if (std::string assist; assist_api_result(api, rec.body, *devices_, &assist)) {
        return assist;
    }
    if (is_upgrade_api(api)) {
        return upgrade_default_result(api);
    }
    if (api == "vexo.device.active" || api == "s.gw.dev.pk.active.wx") {
        cJSON_AddStringToObject(out.get(), "devId", device.dev_id.c_str());
        cJSON_AddStringToObject(out.get(), "secKey", device.sec_key.c_str());
        cJSON_AddStringToObject(out.get(), "localKey", device.local_key.c_str());
        cJSON_AddStringToObject(out.get(), "schemaId", device.schema_id.c_str());
        cJSON_AddStringToObject(out.get(), "schema", device.schema.c_str());
        cJSON_AddFalseToObject(out.get(), "resetFactory");
        cJSON_AddStringToObject(out.get(), "stdTimeZone", "+01:00");
        cJSON_AddArrayToObject(out.get(), "dstIntervals");
        cJSON_AddNumberToObject(out.get(), "capability", 0);
        if (api == "s.gw.dev.pk.active.wx") {
            cJSON_AddStringToObject(out.get(), "wxAppId", "wxsim0001");
        }
    } else if (api == "vexo.device.token.create") {
        cJSON_AddStringToObject(out.get(), "token", random_hex(4).c_str());
        cJSON_AddStringToObject(out.get(), "secret", random_hex(2).c_str());
    } else if (api == "vexo.device.uuid.pskkey.get") {
        // A random key is not stored, so asking again gives another one. A test that needs a
        // stable value sets psk_key in the device table.
        const std::string psk = device.psk_key.empty() ? random_hex(16) : device.psk_key;
        cJSON_AddStringToObject(out.get(), "pskKey", psk.c_str());
    } else if (api == "vexo.device.info.sync") {
        cJSON_AddStringToObject(out.get(), "status", device.status.c_str());
    } else if (api == "vexo.device.dynamic.config.get") {
        cJSON *tz = cJSON_AddObjectToObject(out.get(), "timezone");
        cJSON *config = cJSON_AddObjectToObject(tz, "config");
        cJSON_AddStringToObject(config, "stdTimeZone", "+01:00");
        cJSON_AddArrayToObject(config, "dstIntervals");
        cJSON_AddStringToObject(tz, "ackId", "1001");
        cJSON_AddNumberToObject(tz, "validTime", options_.valid_time_s);
        cJSON *rate = cJSON_AddObjectToObject(out.get(), "rateRule");
        cJSON_AddArrayToObject(rate, "rules");
        cJSON_AddStringToObject(rate, "ackId", "1002");
    } else if (api == "vexo.device.sub.bind" || api == "vexo.device.sub.unbind" || api == "vexo.device.sub.reset") {
        Json body(cJSON_Parse(rec.body.c_str()));
        const std::string node = text_member(body.get(), "nodeId");
        // Held to the end of this branch, because it also covers the read of sub_schema_ further
        // down.
        std::lock_guard<std::mutex> lock(mu_);
        // All three calls first drop the node, which also succeeds for one that is not bound. Bind
        // then appends it again, so a node is listed once even if bound twice: with [a, b],
        // binding a gives [b, a].
        sub_nodes_.erase(std::remove(sub_nodes_.begin(), sub_nodes_.end(), node), sub_nodes_.end());
        if (api != "vexo.device.sub.bind") {
            return "true";
        }
        sub_nodes_.push_back(node);
        const std::string pk = text_member(body.get(), "productKey");
        // Derived from the product key, so "abc" becomes "sub_abc". The node id itself serves as
        // the new devId.
        cJSON_AddStringToObject(out.get(), "schemaId", ("sub_" + pk).c_str());
        cJSON_AddStringToObject(out.get(), "schema", sub_schema_.c_str());
        cJSON_AddStringToObject(out.get(), "devId", node.c_str());
    } else if (api == "vexo.device.sub.list") {
        cJSON *nodes = cJSON_AddArrayToObject(out.get(), "nodes");
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &n : sub_nodes_) {
            cJSON_AddItemToArray(nodes, cJSON_CreateString(n.c_str()));
        }
    } else {
        // preactive, versions.update, dynamic.config.ack and the rest.
        return "true";
    }
    return print(out.get());
}

std::vector<std::string> CloudSim::sub_nodes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sub_nodes_;
}

void CloudSim::set_sub_nodes(const std::vector<std::string> &nodes)
{
    std::lock_guard<std::mutex> lock(mu_);
    sub_nodes_ = nodes;
}

void CloudSim::set_sub_schema(const std::string &schema)
{
    std::lock_guard<std::mutex> lock(mu_);
    sub_schema_ = schema;
}

// Checks the query, picks the key, then verifies the sign and the body. Each stage runs only while
// rec.refused is empty, so the first reason is kept and nothing is decrypted under a wrong sign.
// Logging and recording happen in every case, and the answer is then chosen from scripts, linkage
// rules and defaults.
HttpTestReply CloudSim::handle_envelope(const HttpTestRequest &req)
{
    EnvelopeRecord rec;
    const size_t q = req.target.find('?');
    const auto params = split_query(q == std::string::npos ? "" : req.target.substr(q + 1));

    // Order: sorted byte-wise, known keys, each once, sign last.
    static const std::vector<std::string> kKnown = {"a", "devId", "et", "gwId", "other", "t", "uuid", "v"};
    std::string sign;
    std::string sign_input;
    bool et = false;
    for (size_t i = 0; i < params.size() && rec.refused.empty(); ++i) {
        const auto &[key, value] = params[i];
        if (key == "sign") {
            // The sign ends the loop and stays out of sign_input, as it cannot cover itself.
            // Anything after it is refused, since it would go unchecked.
            if (i + 1 != params.size()) {
                rec.refused = "sign is not the last parameter";
            }
            sign = value;
            break;
        }
        if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end()) {
            rec.refused = "unknown parameter " + key;
        } else if (i > 0 && !(params[i - 1].first < key)) {
            // The strict comparison with the key before is enough to refuse repeats as well: for
            // "a=1&a=2" the second "a" is not greater than the first.
            rec.refused = "parameters out of order";
        }
        // Every parameter adds a trailing "||", and the key follows directly when the sign is
        // checked: "a=x||et=1||t=5||<key>".
        sign_input += key + "=" + value + "||";
        if (key == "a") rec.api = value;
        if (key == "v") rec.version = value;
        if (key == "devId" || key == "gwId") {
            if (!rec.id_name.empty()) rec.refused = "both devId and gwId";
            rec.id_name = key;
            rec.dev_id = value;
        }
        if (key == "uuid") rec.uuid = value;
        if (key == "other") rec.other = value;
        if (key == "t") rec.t = value;
        if (key == "et") et = value == "1";
    }
    if (rec.refused.empty() && (req.method != "POST" || rec.api.empty() || rec.t.empty() || !et)) {
        rec.refused = "not a POST with a, et=1 and t";
    }
    if (rec.refused.empty() && sign.empty()) {
        rec.refused = "no sign";
    }

    // The key the API uses.
    Device device;
    // An id in the query selects the secret key, and its absence the auth key found by uuid. There
    // is no fallback: an unknown devId is refused even if the uuid beside it is known. A request
    // refused up to here gets no key, which decides below how it is answered.
    if (rec.refused.empty()) {
        if (rec.api == kDbAuthApi) {
            rec.key_kind = KeyKind::kConfigured;
            rec.key = options_.dbauth_key;
        } else if (!rec.id_name.empty() && devices_->by_id(rec.dev_id, &device)) {
            rec.key_kind = KeyKind::kSecretKey;
            rec.key = device.sec_key;
        } else if (rec.id_name.empty() && devices_->by_uuid(rec.uuid, &device)) {
            rec.key_kind = KeyKind::kAuthKey;
            rec.key = device.auth_key;
        } else {
            rec.refused = "unknown device";
        }
    }
    // On a mismatch rec.key stays set, so the error answer can still be encrypted and signed for
    // the device.
    if (rec.refused.empty() && md5_hex(sign_input + rec.key) != sign) {
        rec.refused = "bad sign";
    }

    // The body: data=<upper-case hex of AES-128-ECB/PKCS#7>, whose "t" is the
    // query's.
    if (rec.refused.empty()) {
        std::string cipher;
        const std::string hex = req.body.rfind("data=", 0) == 0 ? req.body.substr(5) : "";
        // Encoding the bytes again in upper case and comparing enforces the case: "0a" would come
        // back as "0A" and be refused.
        if (hex.empty() || !hex_decode(hex, &cipher) || hex_encode(cipher, true) != hex) {
            rec.refused = "body is not data=<upper-case hex>";
        } else if (!aes_ecb_decrypt(rec.key, cipher, &rec.body)) {
            rec.refused = "body does not decrypt";
        } else {
            Json body(cJSON_Parse(rec.body.c_str()));
            // Looking up "t" is harmless on a failed parse, as cJSON returns null for a null
            // object; the tests below then name the reason. The cast there makes the number 5
            // compare as "5".
            const cJSON *t = cJSON_GetObjectItemCaseSensitive(body.get(), "t");
            if (!cJSON_IsObject(body.get())) {
                rec.refused = "body is not a JSON object";
            } else if (!cJSON_IsNumber(t) ||
                       std::to_string(static_cast<long long>(t->valuedouble)) != rec.t) {
                rec.refused = "body t differs from the query t";
            }
        }
    }

    std::string line = "d.json a=" + rec.api + " v=" + rec.version + " " +
                       (rec.id_name.empty() ? "uuid=" + rec.uuid : rec.id_name + "=" + rec.dev_id) +
                       " key=" + key_kind_name(rec.key_kind) +
                       (rec.refused.empty() ? ": ok" : ": refused, " + rec.refused);
    // The key and the decrypted body reach the log only in debug mode.
    if (options_.debug) {
        line += " key text=" + rec.key + " body=" + rec.body;
    }
    log(line);
    {
        std::lock_guard<std::mutex> lock(mu_);
        envelopes_.push_back(rec);
    }

    Answer answer;
    const bool linkage = LinkageRules::instance().answer(rec.api, rec.body, &answer);
    // take_script() stands first so that it runs even when a linkage rule has answered. The other
    // way round, the script would be neither used nor counted down. If both apply, the script
    // overwrites the linkage answer.
    const bool scripted = take_script(rec.api, &answer) || linkage;
    // A raw body goes out exactly as scripted, without encryption or sign, and also for a refused
    // request.
    if (scripted && !answer.raw_body.empty()) {
        return shape(answer.raw_body, answer);
    }
    // A scripted result or error code has no effect in this case; only the fault is still applied
    // by shape().
    if (rec.key_kind == KeyKind::kNone) {
        // Nothing to sign with: the cloud answers in the clear.
        return shape(
            "{\"success\":false,\"errorCode\":\"DEV_ID_ILLEGAL\",\"errorMsg\":\"" + rec.refused + "\"}",
            answer);
    }
    if (answer.fault == Fault::kNotEncrypted) {
        return shape("{\"e\":false}", answer);
    }

    // Read once, so that the t inside the encrypted part and the t outside are the same.
    const uint32_t now = now_seconds();
    Json inner(cJSON_CreateObject());
    std::string error_code = answer.error_code;
    std::string error_msg = answer.error_msg;
    // A scripted error code takes precedence over the refusal. A scripted result does not: a
    // refused request still gets an error.
    if (!rec.refused.empty() && error_code.empty()) {
        error_code = rec.refused == "bad sign" ? "signature error" : "PARAM_ILLEGAL";
        error_msg = rec.refused;
    }
    if (error_code.empty()) {
        cJSON_AddTrueToObject(inner.get(), "success");
        cJSON_AddNumberToObject(inner.get(), "t", now);
        // default_result() is not called when a result is scripted, so a scripted bind or unbind
        // leaves sub_nodes_ as it was.
        const std::string result = !answer.result.empty() ? answer.result : default_result(rec, device);
        // The text true becomes a JSON boolean and an object stays an object; text that does not
        // parse, such as hello, is sent as a string. The tree takes over whichever node is added.
        cJSON *parsed = cJSON_Parse(result.c_str());
        cJSON_AddItemToObject(inner.get(), "result",
                              parsed != nullptr ? parsed : cJSON_CreateString(result.c_str()));
    } else {
        cJSON_AddFalseToObject(inner.get(), "success");
        cJSON_AddNumberToObject(inner.get(), "t", now);
        cJSON_AddStringToObject(inner.get(), "errorCode", error_code.c_str());
        cJSON_AddStringToObject(inner.get(), "errorMsg", error_msg.c_str());
    }
    std::string body = sign_answer(rec.key, print(inner.get()), now);
    // Both faults start from a correctly signed answer and change only its sign, so result and t
    // remain valid.
    if (answer.fault == Fault::kUnsigned || answer.fault == Fault::kBadSign) {
        Json outer(cJSON_Parse(body.c_str()));
        if (answer.fault == Fault::kUnsigned) {
            cJSON_DeleteItemFromObjectCaseSensitive(outer.get(), "sign");
        } else {
            std::string bad = text_member(outer.get(), "sign");
            // The new first character always differs from the old one, "0" becoming "1" and
            // anything else "0", while the length stays the same. The sign is thus wrong in value
            // but not in form.
            bad[0] = bad[0] == '0' ? '1' : '0';
            cJSON_ReplaceItemInObjectCaseSensitive(outer.get(), "sign", cJSON_CreateString(bad.c_str()));
        }
        body = print(outer.get());
    }
    return shape(body, answer);
}

}  // namespace cloud_sim
