// demo_phone: a phone app on the gateway's LAN, for the sample host's run.
// It hears the gateway's discovery broadcast, hands it the pairing token and
// controls it over the encrypted TCP protocol, all written from the wire
// format (lan_client), never with the device library. Commands come one a
// line on standard input; every outcome is one "phone: ..." line:
//   discover                 wait for the broadcast on UDP 6667
//   bind <token>             token bind under the pre-activation key
//   connect <devId>          control connection under the local key, with a
//                            DP query as the app's first frame
//   query                    the gateway's DPs again
//   switch <dp> <value>      a DP command (value as JSON: true, 80, "x")
//   quit
// The key texts come from a file of "name=value" lines (key2_text,
// key3_text, local_key): keys never go on a command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "lan_client.h"

namespace
{

using lan_client::Bytes;
using lan_client::GwFrame;
using lan_client::Key;

constexpr uint32_t kHeartbeat = 9;
constexpr uint32_t kPush = 8;
constexpr uint32_t kQuery = 10;
constexpr uint32_t kBindToken = 12;
constexpr uint32_t kDpCommand = 13;
constexpr uint32_t kDiscovery = 19;
constexpr uint16_t kDiscoveryPort = 6667;
constexpr uint16_t kControlPort = 6668;

std::mutex out_mu;

void say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(out_mu);
    printf("phone: %s\n", line.c_str());
    fflush(stdout);
}

// The error texts of a refused command carry no "}": the plain text less
// its padding.
std::string error_text(const Key &key, const GwFrame &f)
{
    Bytes p = lan_client::decrypt(key, f.payload);
    if (!p.empty() && p.back() <= 16 && p.back() <= p.size()) {
        p.resize(p.size() - p.back());
    }
    return std::string(p.begin(), p.end());
}

bool peer_closed(int fd)
{
    char c;
    return fd < 0 || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One control connection: a reader thread prints pushes and hands answers
// to the command waiting for them; heartbeats keep the slot.
class Session
{
   public:
    Session(const std::string &host, const Key &key) : client_(kControlPort, host.c_str()), key_(key) {}
    ~Session()
    {
        stop_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    bool start()
    {
        if (!client_.connected()) {
            return false;
        }
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }
    // Sends the frame and waits for the answer of its number.
    bool call(uint32_t num, const Bytes &frame, GwFrame *answer)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!client_.send(frame)) {
            return false;
        }
        const bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.count(num) != 0; });
        if (got) {
            *answer = answers_[num];
            answers_.erase(num);
        }
        return got;
    }
    const Key &key() const { return key_; }

   private:
    void read_loop()
    {
        auto last_beat = std::chrono::steady_clock::now();
        while (!stop_) {
            GwFrame f;
            const bool got = client_.recv_frame(&f, 200);
            if (got && f.type == kPush) {
                say("push " + lan_client::unpack_v33(key_, f.payload));
            } else if (got && f.type != kHeartbeat) {
                std::lock_guard<std::mutex> lock(mu_);
                answers_[f.num] = f;
                cv_.notify_all();
            } else if (!got && peer_closed(client_.fd())) {
                say("the gateway closed the connection");
                return;
            }
            if (std::chrono::steady_clock::now() - last_beat > std::chrono::seconds(10)) {
                std::lock_guard<std::mutex> lock(mu_);
                client_.send(lan_client::app_frame(0, kHeartbeat, {}));
                last_beat = std::chrono::steady_clock::now();
            }
        }
    }

    lan_client::Client client_;
    Key key_;
    std::mutex mu_;  // the client's sends and the answers
    std::condition_variable cv_;
    std::map<uint32_t, GwFrame> answers_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

struct Phone {
    std::map<std::string, std::string> keys;
    std::string gateway;  // the address the broadcast came from
    std::string dev_id;
    std::unique_ptr<Session> session;
    uint32_t num = 100;
};

void discover(Phone *p)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDiscoveryPort);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        say("cannot listen on UDP 6667");
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 500) <= 0) {
            continue;
        }
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        GwFrame f;
        if (n <= 0 || lan_client::parse_gw_frame(buf, static_cast<size_t>(n), &f) == 0 || !f.crc_ok ||
            f.type != kDiscovery) {
            continue;
        }
        const std::string json =
            lan_client::json_of(lan_client::decrypt(lan_client::md5_key(p->keys["key2_text"]), f.payload));
        if (json.empty()) {
            continue;
        }
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
        p->gateway = addr;
        say("heard the gateway at " + p->gateway + ": " + json);
        close(fd);
        return;
    }
    say("no broadcast within 30 s");
    close(fd);
}

void bind_token(Phone *p, const std::string &token)
{
    lan_client::Client c(kControlPort, p->gateway.c_str());
    const Key key = lan_client::md5_key(p->keys["key3_text"]);
    GwFrame f;
    if (p->gateway.empty() || !c.connected() ||
        !c.command(++p->num, kBindToken, key, "{\"token\":\"" + token + "\"}", &f)) {
        say("token bind: no answer");
        return;
    }
    say("token bind answered: ret " + std::to_string(f.ret) + (f.ret != 0 ? " " + error_text(key, f) : ""));
}

void query(Phone *p)
{
    GwFrame f;
    const uint32_t num = ++p->num;
    const std::string json = "{\"gwId\":\"" + p->dev_id + "\",\"devId\":\"" + p->dev_id + "\"}";
    if (!p->session ||
        !p->session->call(num, lan_client::app_frame(num, kQuery, lan_client::encrypt(p->session->key(),
                                                                                      lan_client::text_bytes(json))),
                          &f)) {
        say("query: no answer");
        return;
    }
    say("query answered: " + (f.ret == 0 ? lan_client::json_of(lan_client::decrypt(p->session->key(), f.payload))
                                         : "ret " + std::to_string(f.ret) + " " + error_text(p->session->key(), f)));
}

void connect(Phone *p, const std::string &dev_id)
{
    p->session.reset();
    p->dev_id = dev_id;
    auto s = std::make_unique<Session>(p->gateway, lan_client::text_key(p->keys["local_key"]));
    if (p->gateway.empty() || !s->start()) {
        say("cannot connect to the gateway");
        return;
    }
    p->session = std::move(s);
    say("connected to " + p->gateway + ":6668 with the local key");
    query(p);
}

void switch_dp(Phone *p, const std::string &dp, const std::string &value)
{
    GwFrame f;
    const uint32_t num = ++p->num;
    const std::string json = "{\"devId\":\"" + p->dev_id + "\",\"dps\":{\"" + dp + "\":" + value +
                             "},\"t\":" + std::to_string(static_cast<long long>(time(nullptr))) + "}";
    if (!p->session ||
        !p->session->call(num, lan_client::app_frame(num, kDpCommand, lan_client::pack_v33(p->session->key(), num, 2, json)),
                          &f)) {
        say("switch: no answer");
        return;
    }
    say("switch dp " + dp + " to " + value + " answered: ret " + std::to_string(f.ret));
}

bool read_keys(const std::string &path, Phone *p)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            p->keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return p->keys.count("key2_text") && p->keys.count("key3_text") && p->keys.count("local_key");
}

}  // namespace

int main(int argc, char **argv)
{
    Phone phone;
    if (argc != 3 || std::string(argv[1]) != "--keys" || !read_keys(argv[2], &phone)) {
        fprintf(stderr, "usage: demo_phone --keys FILE (key2_text, key3_text and local_key lines)\n");
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        std::string a;
        std::string b;
        in >> verb >> a >> b;
        if (verb == "discover") {
            discover(&phone);
        } else if (verb == "bind") {
            bind_token(&phone, a);
        } else if (verb == "connect") {
            connect(&phone, a);
        } else if (verb == "query") {
            query(&phone);
        } else if (verb == "switch") {
            switch_dp(&phone, a, b);
        } else if (verb == "quit") {
            break;
        } else if (!verb.empty()) {
            say("unknown command " + verb);
        }
    }
    phone.session.reset();
    return 0;
}
