// Shared pieces of the storage tests: a scheduler the test drives by hand,
// a log capture, and a fixture that opens the store on the in-memory file
// system.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_fs.h"
#include "simplekv.h"
#include "simplekv_fmt.h"
#include "vexo_types.h"

namespace kvs_test {

// The storage directory on the in-memory file system.
inline const std::string kDir = "/kv/";
inline const std::string kData = kDir + "vexo_user.db";
inline const std::string kBak = kDir + "vexo_user.db_bak";
inline const std::string kKeyFile = kDir + "vexo_enckey.db";
inline const std::string kJournal = kDir + "vexo_user.db_jnl";

inline const u8 kCallerKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

inline std::vector<u8> bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

// The store's backup timer and work queue, driven by the test.
class ManualSched {
public:
    static void install();
    static void uninstall();
    static bool armed();
    static u32 last_delay_ms();
    static u32 starts();
    // The timer fires: its callback queues the job.
    static void fire();
    // Runs and forgets the queued jobs; how many ran.
    static int run_jobs();
    static size_t queued();
};

// simplekv_read into a vector; the result code.
i32 read_kv(const std::string &key, std::vector<u8> *out);
i32 write_kv(const std::string &key, const std::string &value);
// The data file's header block as it is on the in-memory file system.
vexo::kvs::HdImage file_header();

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    i32 open_store() { return simplekv_init(kDir.c_str(), kCallerKey, 16); }
    // Closes and opens the store again (a restart).
    void reopen();
};

}  // namespace kvs_test
