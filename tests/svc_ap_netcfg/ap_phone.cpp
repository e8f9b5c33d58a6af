/*
 * Builds a pairing datagram and sends it: credentials_json() makes the text, pairing_frame()
 * encrypts it if the type asks for it and frames it, and send() puts the result on loopback from a
 * new socket for each call.
 */
#include "ap_phone.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ap_phone
{

const char *const kKeyText = "mKoLpNjIbHuVgYcF";

// An empty string still gives a member: "home", "" and NULL make {"ssid":"home","passwd":""}.
std::string credentials_json(const char *ssid, const char *passwd, const char *token)
{
    cJSON *root = cJSON_CreateObject();
    if (ssid != nullptr) {
        cJSON_AddStringToObject(root, "ssid", ssid);
    }
    if (passwd != nullptr) {
        cJSON_AddStringToObject(root, "passwd", passwd);
    }
    if (token != nullptr) {
        cJSON_AddStringToObject(root, "token", token);
    }
    char *text = cJSON_PrintUnformatted(root);
    std::string out(text);
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

lan_client::Bytes pairing_frame(uint32_t type, const std::string &json, const char *key_text)
{
    lan_client::Bytes payload = lan_client::text_bytes(json);
    // Every type but 1 is encrypted, also one the gateway does not know.
    if (type != 1) {
        payload = lan_client::encrypt(lan_client::md5_key(key_text), payload);
    }
    return lan_client::app_frame(7, type, payload);
}

bool send(const lan_client::Bytes &datagram)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6669);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t n =
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    close(fd);
    // True means that the kernel took the whole datagram, not that a receiver read it.
    return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace ap_phone
