// cloud_sim: the cloud stand-in as a program, for the sample host's run.
// It serves discovery and the API envelope over HTTP and HTTPS, starts a
// mosquitto beside them with accounts for the given devices, connects the
// cloud's MQTT client, prints the ports on one line and runs until it is
// interrupted. Commands can be typed on its standard input:
//   publish <devId> <protocol> <data JSON> [ackId]
//   linkage <devId> <rule JSON>       the cloud's rule set becomes this rule,
//                                     and the device is told (protocol 49)
//   firmware <devId> <file> <version> the file is served for download and
//                                     offered to the device (protocol 15)
//   broker stop | broker start        the broker goes away and comes back
//                                     on the same ports
// Secrets come from files, never from the command line, where every user of
// the machine could read them.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cloud_sim/cloud_sim.h"
#include "download_check.h"
#include "http_test_server.h"
#include "linkage_api.h"
#include "sim_wire.h"
#include "upgrade_api.h"

namespace
{

std::atomic<bool> stop_requested{false};

// Does nothing but set the flag, because few calls are allowed inside a signal handler. The main
// loop sees it and shuts down in order.
void on_signal(int)
{
    stop_requested = true;
}

void usage()
{
    fprintf(
        stderr,
        "usage: cloud_sim --devices FILE [options]\n"
        "  --devices FILE          JSON array of {uuid, authKey, devId, secKey, localKey[, pskKey, schemaId,"
        " schema]}\n"
        "  --http-port N           plain HTTP port (default: a free one)\n"
        "  --https-port N          HTTPS port (default: a free one)\n"
        "  --mqtt-port N           broker's plain port (default: a free one)\n"
        "  --mqtts-port N          broker's TLS port (default: a free one)\n"
        "  --pki DIR               ca.pem, server.pem, server.key (default: the test PKI)\n"
        "  --dbauth-key-file FILE  the key of the database authorisation call\n"
        "  --state-dir DIR         where the broker's files go (default: a new temporary directory)\n"
        "  --no-broker             HTTP(S) only\n"
        "  --debug                 keys and decrypted texts in the log (never in normal runs)\n");
}

// Reads in binary mode, so firmware bytes and sizes stay exact. `out` is left unchanged if the
// file can't be opened.
bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// Accepts 0 to 65535 and nothing after the digits: "8080x", "65536" and an empty string fail. 0 is
// allowed because it asks for a free port.
bool parse_port(const char *text, uint16_t *port)
{
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// The log goes to stderr, which leaves stdout to the single line with the ports.
void log_line(const std::string &line)
{
    fprintf(stderr, "cloud_sim: %s\n", line.c_str());
    fflush(stderr);
}

// What the commands act on.
struct Cloud {
    // These three pointers don't own their objects, which main() keeps alive until the command
    // loop has ended. `mqtt` and `broker` are null with --no-broker, so commands check them before
    // use.
    cloud_sim::CloudSim *sim = nullptr;
    cloud_sim::MqttCloud *mqtt = nullptr;
    cloud_sim::Broker *broker = nullptr;
    std::shared_ptr<cloud_sim::DeviceTable> devices;
    std::unique_ptr<vexo_test::HttpTestServer> files;  // firmware downloads
    std::string firmware;                              // the file served
    // Goes up by one with each linkage command, so a new rule set carries a newer stamp than the
    // last.
    long long rules_stamp = 0;
};

// Takes the rest of the line with its inner spaces, so JSON typed with spaces arrives whole.
std::string rest_of(std::istringstream &in)
{
    std::string rest;
    std::getline(in, rest);
    const size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : rest.substr(start);
}

// "publish <devId> <protocol> <data JSON> [ackId]"
bool publish(std::istringstream &in, Cloud *c)
{
    std::string dev_id;
    int protocol = 0;
    in >> dev_id >> protocol;
    std::string rest = rest_of(in);
    std::string ack_id;
    const size_t last_space = rest.find_last_of(' ');
    // Data that ends in '}' is taken to have no ackId after it. For `{"a": 1} x7` the last space
    // is at index 8, so "x7" becomes the ackId and the data is cut to `{"a": 1}`.
    if (last_space != std::string::npos && !rest.empty() && rest.back() != '}') {
        ack_id = rest.substr(last_space + 1);
        rest.resize(last_space);
    }
    return c->mqtt != nullptr && c->mqtt->publish_command(dev_id, protocol, rest, ack_id) >= 0;
}

// "linkage <devId> <rule JSON>": the rule is what the next query answers;
// the notice makes the device fetch it.
bool linkage(std::istringstream &in, Cloud *c)
{
    std::string dev_id;
    in >> dev_id;
    const std::string rule = rest_of(in);
    cJSON *json = cJSON_Parse(rule.c_str());
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(json, "id");
    // Invalid JSON leaves `json` null, which ends up as an empty id and a failed command. The id
    // is copied because the tree is deleted next.
    const std::string rule_id = cJSON_IsString(id) ? id->valuestring : "";
    cJSON_Delete(json);
    if (rule_id.empty() || c->mqtt == nullptr) {
        return false;
    }
    // The set is replaced before the notice goes out, since the device may query as soon as it
    // gets the notice. Rules from earlier commands are gone afterwards.
    cloud_sim::LinkageRules::instance().set({rule}, ++c->rules_stamp);
    return c->mqtt->publish_command(dev_id, 49, cloud_sim::linkage_notice(0, rule_id)) >= 0;
}

// "firmware <devId> <file> <version>": served by ranges on a port of its
// own, described with its check value under the device's secret key.
bool firmware(std::istringstream &in, Cloud *c)
{
    std::string dev_id;
    std::string path;
    std::string version;
    in >> dev_id >> path >> version;
    cloud_sim::Device device;
    // `version` is read last, so it is empty if any of the three words is missing; one check
    // covers them all. The path can't contain spaces.
    if (version.empty() || !c->devices->by_id(dev_id, &device) || !read_file(path, &c->firmware) ||
        c->mqtt == nullptr) {
        return false;
    }
    // The server is made on the first firmware command and kept, so later commands use the same
    // port. If it didn't start, it is dropped so that the next command can try again.
    if (!c->files) {
        c->files = std::make_unique<vexo_test::HttpTestServer>();
        if (!c->files->ok()) {
            c->files.reset();
            return false;
        }
        // The handler holds the pointer `c` and reads the firmware at request time, so a later
        // command changes what this URL serves. `*c` must therefore outlive the server.
        c->files->set_handler([c](const vexo_test::HttpTestRequest &req) {
            vexo_test::HttpTestReply r = vexo_test::serve_range(c->firmware, req);
            r.one_byte_writes = false;
            return r;
        });
    }
    cloud_sim::Firmware fw;
    fw.url = c->files->url("/firmware.bin");
    fw.size = std::to_string(c->firmware.size());
    fw.hmac = vexo_test::download_check_hex(c->firmware, device.sec_key, true);
    fw.version = version;
    cloud_sim::Answer answer;
    answer.result = cloud_sim::firmware_result(fw);
    // The answer is in place before the command is published, because the command is what makes
    // the device ask for it.
    c->sim->script(cloud_sim::kUpgradeGetApi, answer);
    log_line("firmware " + version + " of " + fw.size + " bytes served at " + fw.url);
    return c->mqtt->publish_command(dev_id, 15, R"({"firmwareType":0})") >= 0;
}

// "broker stop" | "broker start"
bool broker(std::istringstream &in, Cloud *c)
{
    std::string what;
    in >> what;
    if (c->broker == nullptr || (what != "stop" && what != "start")) {
        return false;
    }
    if (what == "stop") {
        c->broker->stop();
        log_line("broker stopped");
        return true;
    }
    const bool ok = c->broker->start(c->broker->port(), c->broker->tls_port());
    log_line(ok ? "broker started again" : "broker did not start again");
    return ok;
}

void run_command(const std::string &line, Cloud *c)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    bool done = false;
    if (verb == "publish") {
        done = publish(in, c);
    } else if (verb == "linkage") {
        done = linkage(in, c);
    } else if (verb == "firmware") {
        done = firmware(in, c);
    } else if (verb == "broker") {
        done = broker(in, c);
    }
    // Only the verb and the device id are logged, not the data. For `publish dev1 5 {}` the second
    // space is at index 12, which leaves "publish dev1"; a line with fewer than two spaces is
    // logged whole.
    if (!done) {
        log_line("command not done: " + line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    cloud_sim::Options options;
    options.log = log_line;
    std::string devices_file;
    std::string state_dir;
    uint16_t mqtt_port = 0;
    uint16_t mqtts_port = 0;
    bool broker_wanted = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--debug") {
            options.debug = true;
            continue;
        }
        if (arg == "--no-broker") {
            broker_wanted = false;
            continue;
        }
        // Every option past the two flags takes a value, so a last argument without one ends in
        // the usage text, whether or not the option is known.
        if (value == nullptr) {
            usage();
            return 2;
        }
        ++i;
        if (arg == "--devices") {
            devices_file = value;
        } else if (arg == "--http-port") {
            ok = parse_port(value, &options.http_port);
        } else if (arg == "--https-port") {
            ok = parse_port(value, &options.https_port);
        } else if (arg == "--extra-https-port") {
            uint16_t port = 0;
            // Port 0 is refused here, unlike for the other port options, so an extra listener
            // needs a definite port.
            ok = parse_port(value, &port) && port != 0;
            options.extra_https_ports.push_back(port);
        } else if (arg == "--mqtt-port") {
            ok = parse_port(value, &mqtt_port);
        } else if (arg == "--mqtts-port") {
            ok = parse_port(value, &mqtts_port);
        } else if (arg == "--pki") {
            options.pki_dir = value;
        } else if (arg == "--state-dir") {
            state_dir = value;
        } else if (arg == "--dbauth-key-file") {
            ok = read_file(value, &options.dbauth_key);
            // A text file usually ends in a newline, which would otherwise become part of the key.
            while (!options.dbauth_key.empty() &&
                   (options.dbauth_key.back() == '\n' || options.dbauth_key.back() == '\r')) {
                options.dbauth_key.pop_back();
            }
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "cloud_sim: bad option %s\n", arg.c_str());
            usage();
            return 2;
        }
    }

    auto devices = std::make_shared<cloud_sim::DeviceTable>();
    std::string text;
    std::string error;
    if (devices_file.empty() || !read_file(devices_file, &text) ||
        !cloud_sim::load_devices(text, devices.get(), &error)) {
        // The parse error is shown if there is one; otherwise the file name is, as the file
        // couldn't be read.
        fprintf(stderr, "cloud_sim: no device records: %s\n",
                error.empty() ? devices_file.c_str() : error.c_str());
        usage();
        return 2;
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Writing to a connection that the peer has closed would otherwise end the whole process; now
    // the write just returns an error.
    signal(SIGPIPE, SIG_IGN);

    cloud_sim::CloudSim sim(options, devices);
    if (!sim.ok()) {
        log_line("the HTTP(S) listeners did not start");
        return 1;
    }

    // A state directory made here goes with everything the broker wrote
    // in it, on every way out (the early failures included).
    struct MadeDir {
        std::string path;
        ~MadeDir()
        {
            if (!path.empty()) {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        }
    } made_dir;
    if (broker_wanted && state_dir.empty()) {
        std::error_code ec;
        std::string pattern = std::filesystem::temp_directory_path(ec).string();
        if (ec || pattern.empty()) {
            pattern = "/tmp";
        }
        pattern += "/cloud_sim.XXXXXX";
        // mkdtemp() replaces the X characters in the string itself, so `pattern` holds the real
        // path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            log_line("no state directory");
            return 1;
        }
        state_dir = pattern;
        // Set only for a directory made here, so one given with --state-dir is never removed.
        made_dir.path = pattern;
    }
    // Declared after made_dir, and so destroyed before it: an early return takes down the client,
    // then the broker, and then removes the directory with the broker's files.
    std::unique_ptr<cloud_sim::Broker> broker;
    std::unique_ptr<cloud_sim::MqttCloud> cloud;
    if (broker_wanted) {
        broker = std::make_unique<cloud_sim::Broker>(state_dir, options.pki_dir);
        // The password is drawn anew for each run and is known only to the account list and the
        // client below.
        const std::string cloud_password = cloud_sim::random_hex(16);
        auto accounts = cloud_sim::Broker::device_accounts(devices->all());
        accounts.push_back({"cloud_sim", cloud_password});
        broker->set_accounts(accounts);
        if (!broker->start(mqtt_port, mqtts_port)) {
            log_line("mosquitto did not start:\n" + broker->log_text());
            return 1;
        }
        // The real ports are known only once the broker has started, since 0 asks for a free one.
        sim.set_mqtt_ports(broker->port(), broker->tls_port());
        cloud = std::make_unique<cloud_sim::MqttCloud>(devices, log_line, options.debug);
        // connect() returns before the link is up, so wait_ready() follows. The ready line below
        // is printed only when the subscriptions stand, and devices started after it don't report
        // into the void.
        if (!cloud->connect("127.0.0.1", broker->port(), "cloud_sim", cloud_password) ||
            !cloud->wait_ready()) {
            log_line("the cloud's MQTT client did not connect");
            return 1;
        }
    }

    // Whoever started the program can wait for this line. Broker values are 0 with --no-broker.
    // The flush matters when stdout is a pipe, where the line would otherwise sit in the buffer.
    printf("cloud_sim ready http=%u https=%u mqtt=%u mqtts=%u broker_pid=%d\n", sim.http_port(),
           sim.https_port(), broker ? broker->port() : 0, broker ? broker->tls_port() : 0,
           broker ? static_cast<int>(broker->pid()) : 0);
    fflush(stdout);

    Cloud commands;
    commands.sim = &sim;
    commands.mqtt = cloud.get();
    commands.broker = broker.get();
    commands.devices = devices;
    std::string pending;
    bool stdin_open = true;
    while (!stop_requested) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        // The 200 ms limit bounds how long a stop request waits. A signal makes poll() return -1,
        // which leads straight back to the loop condition.
        if (!stdin_open || poll(&pfd, 1, 200) <= 0) {
            if (!stdin_open) {
                // With stdin closed, poll() on it would return at once, so this plain sleep keeps
                // the loop from spinning.
                poll(nullptr, 0, 200);
            }
            continue;
        }
        char buf[1024];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0) {
            stdin_open = false;  // run on without commands
            continue;
        }
        // A read can end in the middle of a line or hold several. "broker st" waits here until
        // "op" and its newline arrive; text without a final newline isn't run.
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            run_command(pending.substr(0, eol), &commands);
            pending.erase(0, eol + 1);
        }
    }

    // The download server goes first, explicitly: `firmware` is declared after `files` in Cloud
    // and would be destroyed before it, while the handler could still read it. The client goes
    // before the broker, so it can disconnect while the broker is still there.
    commands.files.reset();
    cloud.reset();
    broker.reset();
    log_line("stopped");
    return 0;
}
