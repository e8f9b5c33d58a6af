#include "api_env.h"

#include <gtest/gtest.h>
#include <string.h>

#include "iot_httpc_neighbours.h"
#include "kvs.h"
#include "vexo_tls.h"

namespace api_test
{

namespace
{

// A failed read gives an empty string, the same as an empty value. The buffer belongs to the
// store's allocator and is copied before it is given back.
std::string read_kv(const char *key)
{
    u8 *value = nullptr;
    u32 len = 0;
    if (kvs_read(key, &value, &len) != 0) {
        return "";
    }
    std::string out(reinterpret_cast<char *>(value), len);
    kvs_free_data(value);
    return out;
}

// Discovery tests replace or empty the stored CA list; each test starts
// with the suite's one trusted CA.
void restore_ca_list()
{
    // Function statics are read once, in the first SetUp, before a test body has touched the list.
    // Later calls write that first copy back.
    static const std::string cnt = read_kv("tls_ca_cnt");
    static const std::string ca0 = read_kv("tls_ca0");
    kvs_fuzzy_delete("tls_ca");
    kvs_write("tls_ca_cnt", reinterpret_cast<const u8 *>(cnt.data()), static_cast<u32>(cnt.size()));
    kvs_write("tls_ca0", reinterpret_cast<const u8 *>(ca0.data()), static_cast<u32>(ca0.size()));
    // Loads the restored entries into the TLS layer, which may still hold a previous test's list.
    vexo_tls_load_der_info();
}

}  // namespace

cloud_sim::Device gateway_device()
{
    cloud_sim::Device d;
    d.uuid = kUuid;
    d.auth_key = kAuthKey;
    d.dev_id = kDevId;
    d.sec_key = kSecKey;
    d.local_key = kLocalKey;
    d.psk_key = kPskKey;
    return d;
}

void CloudApiTest::SetUp()
{
    HttpClientTest::SetUp();
    restore_ca_list();
    devices->put(gateway_device());
    cloud_sim::Options o;
    o.mqtt_port = 1883;
    o.mqtts_port = 8883;
    sim = std::make_unique<cloud_sim::CloudSim>(o, devices);
    ASSERT_TRUE(sim->ok());

    gw_base_if_s bi = {};
    strcpy(bi.uuid, kUuid);
    strcpy(bi.auth_key, kAuthKey);
    gw_cntl_set_base_if(&bi);
    gw_wsm_s wsm = {};
    strcpy(wsm.token, kToken);
    strcpy(wsm.region, "EU");
    strcpy(wsm.reg_key, "pro");
    gw_cntl_set_wsm(&wsm);
    gw_desc_if_s di = {};
    di.abi = GW_ABI_SINGLE_DEV;
    strcpy(di.id, kDevId);
    strcpy(di.sw_ver, "1.2.3");
    strcpy(di.bv, "40.00");
    strcpy(di.pv, "2.2");
    strcpy(di.product_key, "pk0123456789abcd");
    strcpy(di.firmware_key, "fk0123456789abcd");
    strcpy(di.dev_sw_ver, "1.0.0");
    di.attr_num = 2;
    di.attr[0] = {3, "2.0.0"};
    di.attr[1] = {4, "3.1.0"};
    gw_cntl_set_desc_if(&di);
    gw_actv_if_s ai = {};
    strcpy(ai.key, kSecKey);
    strcpy(ai.lckey, kLocalKey);
    gw_cntl_set_actv_if(&ai);
    // Must follow gw_cntl_set_actv_if above, which would otherwise overwrite the URLs and the mode
    // with zeros.
    set_mode(DYNAMIC_TLS_MODE_PLAIN);
    gw_cntl_set_flag(GW_FLAG_STRIDE, 0);
    gw_cntl_set_flag(GW_FLAG_OEM, 0);
    get_gw_cntl()->serial_no = nullptr;
    vexo::httpc_neighbours::reset();
}

void CloudApiTest::TearDown()
{
    sim.reset();
    HttpClientTest::TearDown();
}

void CloudApiTest::set_mode(u8 mode)
{
    // Edits a copy of the current record, so the keys stored in it survive a change of mode.
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    strcpy(ai.h_url.addr, sim->http_url().c_str());
    strcpy(ai.hs_url.addr, sim->https_url().c_str());
    ai.dy_tls_m = mode;
    gw_cntl_set_actv_if(&ai);
}

cloud_sim::EnvelopeRecord CloudApiTest::last(const std::string &api) const
{
    cloud_sim::EnvelopeRecord found;
    for (const auto &r : sim->envelopes()) {
        if (r.api == api) {
            found = r;
        }
    }
    return found;
}

int CloudApiTest::count(const std::string &api) const
{
    int n = 0;
    for (const auto &r : sim->envelopes()) {
        n += r.api == api ? 1 : 0;
    }
    return n;
}

std::string CloudApiTest::body_without_t(const cloud_sim::EnvelopeRecord &rec) const
{
    // With t = 5, the body {"a":1,"t":5} ends in the 7-character tail and becomes {"a":1}. A
    // differing or misplaced t gives a text that matches no expected body and shows the original
    // in the failure.
    const std::string tail = ",\"t\":" + rec.t + "}";
    const std::string only = "{\"t\":" + rec.t + "}";
    if (rec.body == only) {
        return "{}";
    }
    if (rec.body.size() > tail.size() && rec.body.compare(rec.body.size() - tail.size(), tail.size(), tail) == 0) {
        return rec.body.substr(0, rec.body.size() - tail.size()) + "}";
    }
    return "no t at the end: " + rec.body;
}

}  // namespace api_test
