// The cloud API suites' fixture: the HTTP client environment (runtime, TLS
// trusting the test CA through the stored CA list), the cloud stand-in with
// one device, and a gateway control record that matches it.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "cloud_sim/cloud_sim.h"
#include "gw_intf.h"
#include "http_client_env.h"
#include "iot_httpc.h"

namespace api_test
{

// Marker secrets: no log line may hold them.
inline const char *const kAuthKey = "AUTHKEY-marker-0123456789abcdef";
inline const char *const kSecKey = "SECKEY-marker-01";
inline const char *const kLocalKey = "LOCALKEY-marker1";
inline const char *const kPskKey = "PSKKEY-marker-00000000000000000000000000000000000000000000000000";  // 64
inline const char *const kToken = "TOKmark1";
inline const char *const kUuid = "uuid-api-1";
inline const char *const kDevId = "dev-api-1";

// The gateway of these suites as the cloud knows it.
cloud_sim::Device gateway_device();

class CloudApiTest : public vexo_test::HttpClientTest
{
   protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the actv record's URLs and mode.
    void set_mode(u8 mode);
    // The last envelope with that API name (empty record when none).
    cloud_sim::EnvelopeRecord last(const std::string &api) const;
    int count(const std::string &api) const;
    // The recorded body without its "t", which must equal the query's t.
    std::string body_without_t(const cloud_sim::EnvelopeRecord &rec) const;

    std::shared_ptr<cloud_sim::DeviceTable> devices = std::make_shared<cloud_sim::DeviceTable>();
    std::unique_ptr<cloud_sim::CloudSim> sim;
};

// Owns a cJSON tree.
struct JsonOwner {
    cJSON *j = nullptr;
    ~JsonOwner() { cJSON_Delete(j); }
};

}  // namespace api_test
