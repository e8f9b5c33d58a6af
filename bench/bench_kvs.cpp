// The key-value store on real files: durable writes of 64-byte and 1 KiB
// values per second (each write is on the medium when it returns), reads
// per second, and the start-up time of a store with 512 records. Beside
// them, when built with SQLite, the same work on an SQLite table in
// autocommit mode with synchronous=FULL.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kvs.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

#ifdef VEXO_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr u8 kKey[16] = {7};
constexpr int kKeys = 100;
constexpr int kWrites = 400;
constexpr int kReads = 20000;
constexpr int kStarts = 10;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string key_of(int i) { return "key" + std::to_string(i % kKeys); }

// Values differ from write to write so that none is skipped as unchanged.
std::vector<u8> value_of(int i, size_t size)
{
    std::vector<u8> v(size, static_cast<u8>('a' + i % 26));
    v[0] = static_cast<u8>(i);
    v[1] = static_cast<u8>(i >> 8);
    return v;
}

double kvs_writes_per_s(size_t size)
{
    const auto start = Clock::now();
    for (int i = 0; i < kWrites; ++i) {
        const std::vector<u8> v = value_of(i, size);
        if (kvs_write(key_of(i).c_str(), v.data(), static_cast<u32>(v.size())) != 0) {
            std::fprintf(stderr, "kvs_write failed\n");
            exit(1);
        }
    }
    return kWrites / seconds_since(start);
}

double kvs_reads_per_s()
{
    const auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        u8 *v = nullptr;
        u32 len = 0;
        if (kvs_read(key_of(i).c_str(), &v, &len) != 0) {
            std::fprintf(stderr, "kvs_read failed\n");
            exit(1);
        }
        kvs_free_data(v);
    }
    return kReads / seconds_since(start);
}

double kvs_start_ms(const std::string &dir)
{
    for (int i = 0; i < 512; ++i) {
        const std::vector<u8> v = value_of(i, 64);
        kvs_write(("rec" + std::to_string(i)).c_str(), v.data(), static_cast<u32>(v.size()));
    }
    double total = 0;
    for (int i = 0; i < kStarts; ++i) {
        kvs_uninit();
        const auto start = Clock::now();
        if (kvs_init(dir.c_str(), kKey, 16) != 0) {
            std::fprintf(stderr, "kvs_init failed\n");
            exit(1);
        }
        total += seconds_since(start);
    }
    return total * 1000 / kStarts;
}

#ifdef VEXO_BENCH_SQLITE
struct Sqlite {
    sqlite3 *db = nullptr;
    sqlite3_stmt *put = nullptr;
    sqlite3_stmt *get = nullptr;

    void open(const std::string &path)
    {
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB);",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?)", -1, &put, nullptr);
        sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr);
    }
    void close()
    {
        sqlite3_finalize(put);
        sqlite3_finalize(get);
        sqlite3_close(db);
    }
    void write(const std::string &k, const std::vector<u8> &v)
    {
        sqlite3_bind_text(put, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        sqlite3_step(put);
        sqlite3_reset(put);
    }
};

void sqlite_figures(const std::string &dir, double *w64, double *w1k, double *reads, double *start_ms)
{
    const std::string path = dir + "bench.sqlite";
    Sqlite s;
    s.open(path);
    for (const size_t size : {64u, 1024u}) {
        const auto start = Clock::now();
        for (int i = 0; i < kWrites; ++i) {
            s.write(key_of(i), value_of(i, size));
        }
        (size == 64 ? *w64 : *w1k) = kWrites / seconds_since(start);
    }
    auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        sqlite3_bind_text(s.get, 1, key_of(i).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s.get);
        volatile int n = sqlite3_column_bytes(s.get, 0);
        (void)n;
        sqlite3_reset(s.get);
    }
    *reads = kReads / seconds_since(start);
    sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 512; ++i) {
        s.write("rec" + std::to_string(i), value_of(i, 64));
    }
    sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
    s.close();
    // Opening and reading every row, as the store's start checks every value.
    double total = 0;
    for (int i = 0; i < kStarts; ++i) {
        start = Clock::now();
        s.open(path);
        sqlite3_exec(s.db, "SELECT sum(length(v)) FROM kv", nullptr, nullptr, nullptr);
        total += seconds_since(start);
        s.close();
    }
    *start_ms = total * 1000 / kStarts;
}
#endif

}  // namespace

int main()
{
    vexo_os_intf_init();
    char tmpl[] = "/tmp/bench_kvs_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = std::string(tmpl) + "/";
    if (kvs_init(dir.c_str(), kKey, 16) != 0) {
        std::fprintf(stderr, "kvs_init failed\n");
        return 1;
    }
    const double w64 = kvs_writes_per_s(64);
    const double w1k = kvs_writes_per_s(1024);
    const double reads = kvs_reads_per_s();
    const double start_ms = kvs_start_ms(dir);
    kvs_uninit();

    std::printf("key-value store in %s (every write synced before it returns)\n", dir.c_str());
#ifdef VEXO_BENCH_SQLITE
    std::printf("%-34s %12s %12s\n", "", "kvs", "SQLite");
    double s64 = 0, s1k = 0, sreads = 0, sstart = 0;
    sqlite_figures(dir, &s64, &s1k, &sreads, &sstart);
    std::printf("%-34s %12.0f %12.0f\n", "durable writes/s, 64-byte values", w64, s64);
    std::printf("%-34s %12.0f %12.0f\n", "durable writes/s, 1 KiB values", w1k, s1k);
    std::printf("%-34s %12.0f %12.0f\n", "reads/s", reads, sreads);
    std::printf("%-34s %12.2f %12.2f\n", "start-up with 512 records, ms", start_ms, sstart);
#else
    std::printf("%-34s %12s\n", "", "kvs");
    std::printf("%-34s %12.0f\n", "durable writes/s, 64-byte values", w64);
    std::printf("%-34s %12.0f\n", "durable writes/s, 1 KiB values", w1k);
    std::printf("%-34s %12.0f\n", "reads/s", reads);
    std::printf("%-34s %12.2f\n", "start-up with 512 records, ms", start_ms);
    std::printf("(built without SQLite: no comparison)\n");
#endif
    const std::string cleanup = "rm -rf " + std::string(tmpl);
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
