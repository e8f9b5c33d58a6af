// The key-value store on real files beside SQLite in WAL mode with
// synchronous=FULL (each commit on the medium when it returns), on the same
// disk in one run: durable writes of 64-byte and 1 KiB values, warm reads,
// and the start-up of a store with 512 records (opened, which checks every
// value, and one value read) beside SQLite's open and one read. Reads and
// starts also alternate rounds, and every value read is checked. Writes run in blocks that
// alternate between the two sides (and which side goes first), so a drift
// of the disk's sync rate within the run falls on both alike. Ratios are
// the store's rate over SQLite's: above 1 the store is faster.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_calls.h"
#include "kvs.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u8 kKey[16] = {7};
constexpr int kKeys = 100;
constexpr int kRounds = 20;
constexpr int kBlock = 40;  // writes per side and block
constexpr int kReads = 5000;       // per side and round
constexpr int kReadRounds = 9;
constexpr int kStarts = 21;        // rounds of one start per side
// Untimed writes before the rounds, so that both sides have every key and
// have written their journal or log through at least once.
constexpr int kWarmFirst = 1000000;
constexpr int kWarmWrites = 500;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const char *what, int rc)
{
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    exit(1);
}

std::string key_of(int i) { return "key" + std::to_string(i % kKeys); }

// Values differ from write to write so that none is skipped as unchanged.
std::vector<u8> value_of(int i, size_t size)
{
    std::vector<u8> v(size, static_cast<u8>('a' + i % 26));
    v[0] = static_cast<u8>(i);
    v[1] = static_cast<u8>(i >> 8);
    return v;
}

struct Sqlite {
    sqlite3 *db = nullptr;
    sqlite3_stmt *put = nullptr;
    sqlite3_stmt *get = nullptr;

    void exec(const char *sql)
    {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            fail(sql, rc);
        }
    }
    void open(const std::string &path)
    {
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            fail("sqlite3_open_v2", rc);
        }
        // journal_mode answers with the mode it got.
        sqlite3_stmt *mode = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr);
        if (rc != SQLITE_OK || sqlite3_step(mode) != SQLITE_ROW ||
            std::string(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0))) != "wal") {
            fail("PRAGMA journal_mode=WAL", rc);
        }
        sqlite3_finalize(mode);
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB)");
        rc = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?)", -1, &put, nullptr);
        if (rc != SQLITE_OK) {
            fail("prepare insert", rc);
        }
        rc = sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr);
        if (rc != SQLITE_OK) {
            fail("prepare select", rc);
        }
    }
    void close()
    {
        sqlite3_finalize(put);
        sqlite3_finalize(get);
        const int rc = sqlite3_close(db);
        if (rc != SQLITE_OK) {
            fail("sqlite3_close", rc);
        }
    }
    void write(const std::string &k, const std::vector<u8> &v)
    {
        if (sqlite3_bind_text(put, 1, k.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            fail("bind", sqlite3_errcode(db));
        }
        const int rc = sqlite3_step(put);
        if (rc != SQLITE_DONE) {
            fail("insert", rc);
        }
        sqlite3_reset(put);
    }
    void read(const std::string &k, const std::vector<u8> &want)
    {
        if (sqlite3_bind_text(get, 1, k.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
            fail("bind", sqlite3_errcode(db));
        }
        const int rc = sqlite3_step(get);
        if (rc != SQLITE_ROW) {
            fail("select", rc);
        }
        const void *v = sqlite3_column_blob(get, 0);
        const int n = sqlite3_column_bytes(get, 0);
        if (n != static_cast<int>(want.size()) || std::memcmp(v, want.data(), want.size()) != 0) {
            std::fprintf(stderr, "SQLite read a wrong value\n");
            exit(1);
        }
        sqlite3_reset(get);
    }
};

void kvs_write_block(int first, size_t size, int count = kBlock)
{
    for (int i = first; i < first + count; ++i) {
        const std::vector<u8> v = value_of(i, size);
        const i32 rc = kvs_write(key_of(i).c_str(), v.data(), static_cast<u32>(v.size()));
        if (rc != 0) {
            fail("kvs_write", rc);
        }
    }
}

void sqlite_write_block(Sqlite &s, int first, size_t size, int count = kBlock)
{
    for (int i = first; i < first + count; ++i) {
        s.write(key_of(i), value_of(i, size));
    }
}

template <typename Fn>
double timed(Fn fn)
{
    const auto start = Clock::now();
    fn();
    return seconds_since(start);
}

// Seconds of one round of each side, the store first in even rounds.
template <typename Kvs, typename Sql>
std::pair<double, double> alternate(int round, Kvs kvs, Sql sql)
{
    double k = 0;
    double q = 0;
    if (round % 2 == 0) {
        k = timed(kvs);
        q = timed(sql);
    } else {
        q = timed(sql);
        k = timed(kvs);
    }
    return {k, q};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct WriteFigures {
    double kvs_per_s;
    double sqlite_per_s;
    double ratio_median;  // of the rounds' ratios
    double ratio_best;
};

// Alternating blocks of writes of one size on both sides.
WriteFigures compare_writes(Sqlite &s, size_t size)
{
    double kvs_s = 0;
    double sql_s = 0;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * kBlock;
        const auto [k, q] =
            alternate(round, [&] { kvs_write_block(first, size); }, [&] { sqlite_write_block(s, first, size); });
        kvs_s += k;
        sql_s += q;
        ratios.push_back(q / k);
    }
    const double n = static_cast<double>(kRounds) * kBlock;
    return {n / kvs_s, n / sql_s, median(ratios), *std::max_element(ratios.begin(), ratios.end())};
}

// The value last written under key_of(i) by the writes before the reads:
// both sides hold the same bytes, which every read checks.
void check_value(const u8 *v, size_t len, const std::vector<u8> &want, const char *side)
{
    if (len != want.size() || std::memcmp(v, want.data(), len) != 0) {
        std::fprintf(stderr, "%s read a wrong value\n", side);
        exit(1);
    }
}

void kvs_reads(const std::vector<std::vector<u8>> &want, int count)
{
    for (int i = 0; i < count; ++i) {
        u8 *v = nullptr;
        u32 len = 0;
        const i32 rc = kvs_read(key_of(i).c_str(), &v, &len);
        if (rc != 0) {
            fail("kvs_read", rc);
        }
        check_value(v, len, want[static_cast<size_t>(i % kKeys)], "store");
        kvs_free_data(v);
    }
}

void sqlite_reads(Sqlite &s, const std::vector<std::vector<u8>> &want, int count)
{
    for (int i = 0; i < count; ++i) {
        s.read(key_of(i), want[static_cast<size_t>(i % kKeys)]);
    }
}

struct RoundFigures {
    double kvs;     // per second (reads) or ms (start-up)
    double sqlite;
    double ratio;   // median of the rounds' ratios, store over SQLite in speed
};

// Warm reads of the same keys, alternating rounds.
RoundFigures compare_reads(Sqlite &s, const std::vector<std::vector<u8>> &want)
{
    std::vector<double> k;
    std::vector<double> q;
    std::vector<double> ratios;
    for (int round = 0; round < kReadRounds; ++round) {
        const auto [ks, qs] =
            alternate(round, [&] { kvs_reads(want, kReads); }, [&] { sqlite_reads(s, want, kReads); });
        k.push_back(kReads / ks);
        q.push_back(kReads / qs);
        ratios.push_back(qs / ks);
    }
    return {median(k), median(q), median(ratios)};
}

// Adds records up to 512 on both sides, the same keys and values.
void fill_to_512(Sqlite &s)
{
    s.exec("BEGIN");
    for (int i = 0; i < 512 - kKeys; ++i) {
        const std::string key = "rec" + std::to_string(i);
        const std::vector<u8> v = value_of(i, 64);
        const i32 rc = kvs_write(key.c_str(), v.data(), static_cast<u32>(v.size()));
        if (rc != 0) {
            fail("kvs_write", rc);
        }
        s.write(key, v);
    }
    s.exec("COMMIT");
}

// One start: the store opened (which checks every value) and one value
// read; SQLite opened and one value read.
void kvs_start(const std::string &dir, const std::vector<u8> &want)
{
    const i32 rc = kvs_init(dir.c_str(), kKey, 16);
    if (rc != 0) {
        fail("kvs_init", rc);
    }
    u8 *v = nullptr;
    u32 len = 0;
    if (kvs_read("rec7", &v, &len) != 0) {
        fail("kvs_read after start", -1);
    }
    check_value(v, len, want, "store");
    kvs_free_data(v);
}

void sqlite_start(Sqlite &s, const std::string &path, const std::vector<u8> &want)
{
    s.open(path);
    s.read("rec7", want);
}

RoundFigures compare_starts(Sqlite &s, const std::string &dir, const std::string &path)
{
    const std::vector<u8> want = value_of(7, 64);
    std::vector<double> k;
    std::vector<double> q;
    std::vector<double> ratios;
    for (int round = 0; round < kStarts; ++round) {
        // Closing (which settles the store's journal and SQLite's log) is
        // not part of a start.
        kvs_uninit();
        s.close();
        const auto [ks, qs] = alternate(round, [&] { kvs_start(dir, want); }, [&] { sqlite_start(s, path, want); });
        k.push_back(ks * 1000);
        q.push_back(qs * 1000);
        ratios.push_back(qs / ks);
    }
    return {median(k), median(q), median(ratios)};
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    // BENCH_DIR picks the disk (default /tmp).
    const char *base = getenv("BENCH_DIR");
    std::string tmpl_s = std::string(base != nullptr ? base : "/tmp") + "/bench_kvs_XXXXXX";
    char *tmpl = tmpl_s.data();
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = std::string(tmpl) + "/";
    const std::string sqlite_path = dir + "bench.sqlite";
    const i32 rc = kvs_init(dir.c_str(), kKey, 16);
    if (rc != 0) {
        fail("kvs_init", rc);
    }
    Sqlite s;
    s.open(sqlite_path);
    kvs_write_block(kWarmFirst, 64, kWarmWrites);
    sqlite_write_block(s, kWarmFirst, 64, kWarmWrites);

    const WriteFigures w64 = compare_writes(s, 64);
    const WriteFigures w1k = compare_writes(s, 1024);
    // The values the last writes left, per key (the 1 KiB rounds').
    std::vector<std::vector<u8>> last(kKeys);
    for (int i = 0; i < kRounds * kBlock; ++i) {
        last[static_cast<size_t>(i % kKeys)] = value_of(i, 1024);
    }
    const RoundFigures reads = compare_reads(s, last);
    fill_to_512(s);
    const RoundFigures starts = compare_starts(s, dir, sqlite_path);
    kvs_uninit();
    s.close();

    std::printf("key-value store and SQLite (WAL, synchronous=FULL) in %s\n", dir.c_str());
    std::printf("%d rounds of %d writes per side, alternating; ratio = store / SQLite\n", kRounds, kBlock);
    std::printf("%-34s %10s %10s %8s %8s %8s\n", "", "store", "SQLite", "ratio", "median", "best");
    for (const auto &row : {std::make_pair("durable writes/s, 64-byte values", w64),
                            std::make_pair("durable writes/s, 1 KiB values", w1k)}) {
        const WriteFigures &f = row.second;
        std::printf("%-34s %10.0f %10.0f %8.2f %8.2f %8.2f\n", row.first, f.kvs_per_s, f.sqlite_per_s,
                    f.kvs_per_s / f.sqlite_per_s, f.ratio_median, f.ratio_best);
    }
    for (const auto &row : {std::make_pair("store durable writes, 64 B values", w64),
                            std::make_pair("store durable writes, 1 KiB values", w1k)}) {
        bench::table_row(row.first, row.second.kvs_per_s, "writes/s", row.second.sqlite_per_s, "SQLite WAL FULL",
                         row.second.ratio_median, kRounds);
    }
    bench::table_row("store warm reads, 1 KiB values", reads.kvs, "reads/s", reads.sqlite, "SQLite", reads.ratio,
                     kReadRounds);
    bench::table_row("store start-up + 1 read, 512 records", starts.kvs, "ms", starts.sqlite, "SQLite", starts.ratio,
                     kStarts);
    std::printf("%-34s %10.0f %10.0f %8s %8.2f   (%d rounds of %d reads)\n", "warm reads/s, 1 KiB values",
                reads.kvs, reads.sqlite, "", reads.ratio, kReadRounds, kReads);
    std::printf("%-34s %10.3f %10.3f %8s %8.2f   (%d alternating starts)\n", "start-up + 1 read, 512 records, ms",
                starts.kvs, starts.sqlite, "", starts.ratio, kStarts);
    const std::string cleanup = "rm -rf " + std::string(tmpl);
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
