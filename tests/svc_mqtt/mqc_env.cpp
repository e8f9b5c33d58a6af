/*
 * Builds the surroundings in which the message layer is tested and the tools to observe it.
 * env_start patches a test-driven tick and shortened sleeps into the system interface table once
 * per process, then resets the changeable state on each call. The broker and cloud client last for
 * a whole suite, while CloudSuite starts and quits the message layer around each test. Handlers
 * append what they receive to one mutex-guarded list, which the test polls. encode_22 builds
 * encrypted payloads without using the library's own codec.
 */
#include "mqc_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <mbedtls/aes.h>

#include "com_protocol.h"
#include "gw_intf.h"
#include "gw_protocol_cfg.h"
#include "mqc_pending.h"
#include "platform_tables.h"
#include "runtime_base.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"
#include "wait_until.h"

namespace mqc_test
{
namespace
{

// Moves only through tick_advance and is not reset between tests, so it never runs backwards.
// Tests should measure differences, not absolute values.
std::atomic<u64> g_tick{1000000};
os_system_intf_s g_table{};
std::atomic<long long> g_valid_time{-1};

u64 test_tick()
{
    return g_tick.load();
}

// Sleeps of 0 or 1 ms stay as they are, 2 to 99 become 2 ms and longer ones 4 ms, so a 5000 ms
// sleep takes about 4. The tick does not move meanwhile; a timeout measured by it needs
// tick_advance.
void short_sleep(u32 ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 2 ? ms : (ms < 100 ? 2 : 4)));
}

// Answers kind 1 only, and leaves *result untouched on failure. On success the parsed tree is not
// freed here, so it passes to the caller.
i32 cfg_get(u32 kind, cJSON **result)
{
    const long long n = g_valid_time.load();
    if (n < 0 || kind != 1) {
        return -4352;
    }
    *result = cJSON_Parse(("{\"timezone\":{\"validTime\":" + std::to_string(n) + "}}").c_str());
    return OPRT_OK;
}

}  // namespace

void env_start()
{
    // The result is remembered, so if the first setup fails, the assertion below fails for every
    // later test as well.
    static const bool once = [] {
        vexo_test::start_runtime_base();
        // Restoring first means the copy starts from the original entries; just the tick and the
        // sleep are then replaced.
        vexo_test::restore_table(INTF_SYSTEM);
        g_table = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        g_table.get_systemtickcount = test_tick;
        g_table.system_sleep = short_sleep;
        vexo_test::install_table(INTF_SYSTEM, &g_table);
        com_protocol_set_cfg_reader(vexo_test::gw_read_protocol_cfg);
        mqc_pending_set_dynamic_cfg(cfg_get);
        mqc_pending_set_dev_sync([] { return i32{0}; });
        return cmmod_init() == 0 && vx_work_queue_init() == 0;
    }();
    ASSERT_TRUE(once);
    // From here on the steps run on every call, because one test's settings and recorded messages
    // would otherwise carry over into the next.
    mqc_pending_set_nw_status(2);
    mqc_pending_set_ignore_upgrade(0);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    set_valid_time(-1);
    Handlers::get().reset();
}

void tick_advance(u64 ms)
{
    g_tick.fetch_add(ms);
}

void set_valid_time(long long n)
{
    g_valid_time.store(n);
}

void set_gateway(const Gateway &gw)
{
    // Zero-initialised, so fields not set here stay zero. snprintf cuts values that are too long
    // and still terminates them, and the "%s" format keeps a percent sign in a URL literal.
    gw_desc_if_s di{};
    snprintf(di.id, sizeof di.id, "%s", kDevId);
    snprintf(di.pv, sizeof di.pv, "2.2");
    snprintf(di.lpv, sizeof di.lpv, "3.3");
    gw_cntl_set_desc_if(&di);
    gw_actv_if_s ai{};
    snprintf(ai.key, sizeof ai.key, "%s", gw.key.c_str());
    snprintf(ai.lckey, sizeof ai.lckey, "%s", gw.lckey.c_str());
    snprintf(ai.mq_url.addr, sizeof ai.mq_url.addr, "%s", gw.mq_url.c_str());
    snprintf(ai.mq_url.ip, sizeof ai.mq_url.ip, "%s", gw.mq_ip.c_str());
    snprintf(ai.mqs_url.addr, sizeof ai.mqs_url.addr, "%s", gw.mqs_url.c_str());
    snprintf(ai.mq_psk.addr, sizeof ai.mq_psk.addr, "%s", gw.mq_psk.c_str());
    ai.dy_tls_m = gw.tls_mode;
    gw_cntl_set_actv_if(&ai);
    gw_cntl_set_wsm_stat(gw.stat);
}

Cloud::Cloud()
{
    cloud_sim::Device d;
    d.uuid = "uuid-mqc-1";
    d.auth_key = "AUTHKEY-mqc";
    d.dev_id = kDevId;
    d.sec_key = kSecKey;
    d.local_key = kLocalKey;
    devices->put(d);
}

bool Cloud::start()
{
    // The accounts are taken from the device table now, so a device added after start() has no
    // login at the broker.
    auto accounts = cloud_sim::Broker::device_accounts(devices->all());
    accounts.push_back({"cloud", cloud_password});
    // A second cloud account for a test's own publisher: the broker binds
    // client ids to user names, so one account holds one session.
    accounts.push_back({"cloud_tool", cloud_password});
    accounts.insert(accounts.end(), extra_accounts.begin(), extra_accounts.end());
    broker.set_accounts(accounts);
    // The chain stops at the first failure, so the client connects only after the broker has
    // started.
    return broker.start() && cloud.connect("127.0.0.1", broker.port(), "cloud", cloud_password) &&
           cloud.wait_ready();
}

std::vector<cloud_sim::MqttRecord> Cloud::records(const std::string &topic_prefix) const
{
    std::vector<cloud_sim::MqttRecord> out;
    for (const auto &r : cloud.records()) {
        // An empty prefix matches every topic, and a topic shorter than the prefix never matches.
        if (r.topic.compare(0, topic_prefix.size(), topic_prefix) == 0) {
            out.push_back(r);
        }
    }
    return out;
}

bool Cloud::wait_record(int protocol, cloud_sim::MqttRecord *out, int timeout_ms) const
{
    return vexo_test::wait_until(
        [&] {
            for (const auto &r : cloud.records()) {
                if (r.protocol == protocol) {
                    *out = r;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
}

Handlers &Handlers::get()
{
    // A single shared instance, since the handler functions receive only JSON and have no context
    // argument to carry one.
    static Handlers h;
    return h;
}

void Handlers::reset()
{
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
}

void Handlers::add(int protocol, const cJSON *data, int handler)
{
    // Keeping text instead of the pointer leaves the entry valid after the message is freed. Null
    // data is stored as an empty string. Printing happens before the lock to keep it short.
    char *text = data != nullptr ? cJSON_PrintUnformatted(data) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({protocol, text != nullptr ? text : "", handler});
    cJSON_free(text);
}

std::vector<Seen> Handlers::seen()
{
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

size_t Handlers::count()
{
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
}

bool Handlers::wait_count(size_t n, int timeout_ms)
{
    // The lock is taken anew for each poll, so handlers can add in between. More than n entries
    // also pass, so a test for an exact number must check count() itself.
    return vexo_test::wait_until([&] { return count() >= n; }, timeout_ms);
}

namespace
{
int protocol_of(const cJSON *root)
{
    const cJSON *p = cJSON_GetObjectItem(root, "protocol");
    // A missing member gives a null pointer, which cJSON_IsNumber rejects, so the result is -1.
    return cJSON_IsNumber(p) ? p->valueint : -1;
}
}  // namespace

i32 handler_a(cJSON *root)
{
    Handlers::get().add(protocol_of(root), cJSON_GetObjectItem(root, "data"), 1);
    return 0;
}

i32 handler_b(cJSON *root)
{
    Handlers::get().add(protocol_of(root), cJSON_GetObjectItem(root, "data"), 2);
    return 0;
}

i32 ext_app(cJSON *data)
{
    // This handler gets the data without the message around it, so the protocol number is fixed
    // here instead of being read.
    Handlers::get().add(64, data, 3);
    return 0;
}

i32 ext_sdk(cJSON *data)
{
    Handlers::get().add(22, data, 4);
    return 0;
}

bool start_session(int timeout_ms)
{
    if (mqc_app_start(0) != 0) {
        return false;
    }
    // A successful start does not yet mean a connection, hence the wait. False can mean either a
    // failed start or a timeout.
    return vexo_test::wait_until([] { return get_mqc_conn_stat() == 1; }, timeout_ms);
}

uint32_t crc32(const std::string &bytes)
{
    // Bitwise CRC-32 as in zlib: "123456789" gives 0xcbf43926 and empty input gives 0. The bytes
    // must be unsigned, or values from 0x80 up would sign-extend into the upper bits.
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
        }
    }
    return ~crc;
}

std::string encode_22(const std::string &key, const std::string &plain, uint32_t sequence)
{
    auto be32 = [](uint32_t v) {
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
        // The explicit length keeps zero bytes: 2 becomes 00 00 00 02, which a plain C string
        // would end at once.
        return std::string(b, 4);
    };
    std::string padded = plain;
    // The padding is 1 to 16 bytes, each holding the padding length. Five bytes of text get 11
    // more, while 16 bytes get a whole extra block, so the last byte can always be read as the
    // length.
    const size_t pad = 16 - plain.size() % 16;
    padded.append(pad, static_cast<char>(pad));
    unsigned char k[16] = {};
    // A shorter key is filled up with zeros and a longer one is cut to 16 bytes.
    memcpy(k, key.data(), key.size() < 16 ? key.size() : 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, k, 128);
    std::string cipher(padded.size(), '\0');
    // mbedtls_aes_crypt_ecb handles exactly one 16-byte block per call, and the padding guarantees
    // there is no partial block.
    for (size_t i = 0; i < padded.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, reinterpret_cast<const unsigned char *>(&padded[i]),
                              reinterpret_cast<unsigned char *>(&cipher[i]));
    }
    mbedtls_aes_free(&aes);
    // The checksum covers the sequence, source and ciphertext but not the version text. Five bytes
    // of plain text give 3 + 4 + 4 + 4 + 16 = 31 bytes.
    const std::string tail = be32(sequence) + be32(2) + cipher;
    return "2.2" + be32(crc32(tail)) + tail;
}

Cloud *CloudSuite::cloud_ = nullptr;

void CloudSuite::SetUpTestSuite()
{
    // Stored before the assertion, so a failed start can still print the broker's log and
    // TearDownTestSuite can delete the object.
    cloud_ = new Cloud();
    ASSERT_TRUE(cloud_->start()) << cloud_->broker.log_text();
}

void CloudSuite::TearDownTestSuite()
{
    delete cloud_;
    cloud_ = nullptr;
}

void CloudSuite::SetUp()
{
    // Must come before mqc_app_init, so that the layer starts on the test's tick, configuration
    // readers and work queue.
    env_start();
    ASSERT_EQ(mqc_app_init(), 0);
}

void CloudSuite::TearDown()
{
    mqc_app_quit();
}

}  // namespace mqc_test
