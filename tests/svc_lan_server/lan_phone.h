// A phone on the LAN for suites outside the LAN service: the real LAN
// control server, started on demand, and connected LAN app stand-ins.
#pragma once

#include <memory>

#include "lan_client.h"

namespace lan_phone
{

// Starts the LAN control server (normal mode) with a short select wait and
// waits until it answers; the gateway must report a network.
void start_server();
// Stops it and waits until its thread has released it.
void stop_server();
// A phone connected and answered by the server; with a key, it shows the
// key with a query, as apps do on connecting, and so gets the pushes.
std::unique_ptr<lan_client::Client> connect(const lan_client::Key *key = nullptr);
// Waits until the server counts n clients.
bool wait_clients(int n);

}  // namespace lan_phone
