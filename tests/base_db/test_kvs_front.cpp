// The key-value front: skipped identical writes, result mapping, the lock
// kept over a second start, and many threads while the backup copies.
#include <atomic>
#include <string>
#include <thread>

#include "concurrency_helpers.h"
#include "failing_memory.h"
#include "kvs.h"
#include "kvs_test_util.h"

using namespace kvs_test;

namespace {

// Each test starts with the front open on kDir. TearDown closes it before the base class cleans
// up, so a test that has already closed the front closes it a second time here, and the result is
// not checked.
class KvsFront : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_EQ(kvs_init(kDir.c_str(), kCallerKey, 16), 0);
    }
    void TearDown() override
    {
        kvs_uninit();
        StoreTest::TearDown();
    }
    // Hands the front the bytes without a terminator and returns its raw code, so a test can check
    // the mapping. The key is passed as a C string and so ends at its first NUL.
    static i32 put(const std::string &key, const std::string &value)
    {
        return kvs_write(key.c_str(), reinterpret_cast<const u8 *>(value.data()), static_cast<u32>(value.size()));
    }
};

TEST_F(KvsFront, IdenticalWritesAreSkipped)
{
    ASSERT_EQ(put("k", "value"), 0);
    // Lets the backup of the first write run before the counts are taken, so that anything the
    // repeated write causes shows against settled numbers.
    ManualSched::fire();
    ManualSched::run_jobs();
    const u32 wr = file_header().hd.wr_count;
    const u32 starts = ManualSched::starts();
    ASSERT_EQ(put("k", "value"), 0);
    EXPECT_EQ(file_header().hd.wr_count, wr);
    EXPECT_EQ(ManualSched::starts(), starts);
    // Same length with only the last byte changed, then a prefix of what is stored: the comparison
    // has to cover every byte and the length too. Each real change adds one to wr_count.
    ASSERT_EQ(put("k", "valuf"), 0);
    EXPECT_EQ(file_header().hd.wr_count, wr + 1);
    ASSERT_EQ(put("k", "valu"), 0);
    EXPECT_EQ(file_header().hd.wr_count, wr + 2);
}

TEST_F(KvsFront, ReadResultsAreMapped)
{
    u8 *v = nullptr;
    u32 len = 0;
    EXPECT_EQ(kvs_read("absent", &v, &len), -6);
    EXPECT_EQ(v, nullptr);
    ASSERT_EQ(put("tls_ca0", "cert"), 0);
    // The store was empty, so record 0 is tls_ca0 and the flip hits the first byte of its value.
    // The exact read reports the damage as -19, apart from -6 for a missing key; the fuzzy read
    // answers -1.
    FakeFs::get().flip(kData, file_header().rec[0].start);
    EXPECT_EQ(kvs_read("tls_ca0", &v, &len), -19);
    u32 index = 0;
    EXPECT_EQ(kvs_fuzzy_read("tls_ca", &index, &v, &len), -1);
    index = 0;
    EXPECT_EQ(kvs_fuzzy_read("nothing", &index, &v, &len), -6);
    EXPECT_EQ(kvs_free_data(nullptr), -2);
    EXPECT_EQ(kvs_delete("absent"), 0);
}

TEST_F(KvsFront, OutOfMemoryOnReadIsNotAMissingKey)
{
    ASSERT_EQ(put("k", std::string(300, 'v')), 0);  // above the pools' blocks
    vexo_test::FailingMemory::install();
    // Installed after the write, so the first allocation to fail belongs to the read. The check
    // below is an EXPECT, so uninstall() is reached even when it fails.
    vexo_test::FailingMemory::fail_nth(1);
    u8 *v = nullptr;
    u32 len = 0;
    EXPECT_EQ(kvs_read("k", &v, &len), -1);
    vexo_test::FailingMemory::uninstall();
}

// The code for a closed store depends on the call: -1 for reads and format, -3 for a write, -2 for
// deletes.
TEST_F(KvsFront, ClosedFrontAnswersAsAnUnopenedStore)
{
    kvs_uninit();
    u8 *v = nullptr;
    u32 len = 0;
    EXPECT_EQ(kvs_read("k", &v, &len), -1);
    u32 index = 0;
    EXPECT_EQ(kvs_fuzzy_read("k", &index, &v, &len), -1);
    EXPECT_EQ(put("k", "v"), -3);
    EXPECT_EQ(kvs_delete("k"), -2);
    EXPECT_EQ(kvs_fuzzy_delete("k"), -2);
    EXPECT_EQ(kvs_format(), -1);
}

// A second start keeps the lock (a new one would leak the first, which the
// leak checker reports) and the open store.
TEST_F(KvsFront, SecondInitKeepsLockAndStore)
{
    ASSERT_EQ(put("k", "v"), 0);
    // The other path is ignored: the call succeeds, and the key written before it is still found.
    EXPECT_EQ(kvs_init("/elsewhere/", kCallerKey, 16), 0);
    u8 *v = nullptr;
    u32 len = 0;
    ASSERT_EQ(kvs_read("k", &v, &len), 0);
    kvs_free_data(v);
}

// Closing and opening again while other threads use the store: they are
// answered as by an unopened store or served, and nobody waits on a lock
// that is gone.
TEST_F(KvsFront, CloseAndOpenWhileOthersReadAndDelete)
{
    ASSERT_EQ(put("k", "v"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread main_loop([&] {
        for (int i = 0; i < 300; ++i) {
            // EXPECT, not ASSERT: an ASSERT would leave the lambda before done is set, and the
            // readers would loop for ever.
            EXPECT_EQ(kvs_uninit(), 0);
            EXPECT_EQ(kvs_init(kDir.c_str(), kCallerKey, 16), 0);
        }
        done = true;
    });
    vexo_test::run_threads(4, [&](int) {
        while (!done.load()) {
            u8 *v = nullptr;
            u32 len = 0;
            const i32 rc = kvs_read("k", &v, &len);
            // 0 means the store was open, -1 that it was closed. A -6 would mean the key was lost,
            // and fails.
            EXPECT_TRUE(rc == 0 || rc == -1) << rc;
            kvs_free_data(v);
            const i32 del = kvs_delete("absent");
            EXPECT_TRUE(del == 0 || del == -2) << del;
            calls += 1;
        }
    });
    main_loop.join();
    // Guards against an empty pass, where done is set before any reader got a turn.
    EXPECT_GT(calls.load(), 0);
    u8 *v = nullptr;
    u32 len = 0;
    ASSERT_EQ(kvs_read("k", &v, &len), 0);
    kvs_free_data(v);
}

TEST_F(KvsFront, ThreadsAndBackupCopiesDoNotDisturbEachOther)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::atomic<bool> done{false};
    std::thread backup([&] {
        while (!done.load()) {
            ManualSched::fire();
            ManualSched::run_jobs();
            std::this_thread::yield();
        }
    });
    vexo_test::run_threads(kThreads, [](int t) {
        for (int i = 0; i < kRounds; ++i) {
            // Five keys per thread, such as "t2-3", which no other thread writes or deletes, so
            // the read below must succeed. "shared" is the contended key, and its final value is
            // left open.
            const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i % 5);
            EXPECT_EQ(put(own, std::string(static_cast<size_t>(1 + i % 40), static_cast<char>('a' + t))), 0);
            EXPECT_EQ(put("shared", std::to_string(t)), 0);
            u8 *v = nullptr;
            u32 len = 0;
            EXPECT_EQ(kvs_read(own.c_str(), &v, &len), 0);
            kvs_free_data(v);
            u32 index = 1;
            v = nullptr;
            // The prefix matches the keys of all threads, which come and go, so finding nothing is
            // no failure.
            if (kvs_fuzzy_read("t", &index, &v, &len) == 0) {
                kvs_free_data(v);
            }
            if (i % 7 == 0) {
                EXPECT_EQ(kvs_delete(own.c_str()), 0);
            }
        }
    });
    done = true;
    backup.join();
    ManualSched::fire();
    ManualSched::run_jobs();
    for (int t = 0; t < kThreads; ++t) {
        // The last round is i = 59: key suffix 59 % 5 = 4, length 1 + 59 % 40 = 20, so "t2-4"
        // holds twenty 'c'. 59 is not a multiple of 7, so that key was not deleted; a new kRounds
        // must keep this true.
        const int i = kRounds - 1;
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i % 5);
        u8 *v = nullptr;
        u32 len = 0;
        ASSERT_EQ(kvs_read(own.c_str(), &v, &len), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(v), len),
                  std::string(static_cast<size_t>(1 + i % 40), static_cast<char>('a' + t)));
        kvs_free_data(v);
    }
    // The backup is a whole store of its own.
    kvs_uninit();
    // Erased while the store is closed, so the next opening cannot take "shared" from the data
    // file.
    FakeFs::get().erase(kData);
    ASSERT_EQ(kvs_init(kDir.c_str(), kCallerKey, 16), 0);
    u8 *v = nullptr;
    u32 len = 0;
    EXPECT_EQ(kvs_read("shared", &v, &len), 0);
    kvs_free_data(v);
}

}  // namespace
