// What the sequence side and the storage side of the recorder share, and
// the seams the tests and fuzz targets use.
#pragma once

#include <stddef.h>

#include "log_seq.h"
#include "vexo_hal.h"

namespace vexo::log_seq
{

constexpr u32 kFileMax = 2048;    // bytes of one sequence file or "netcfg_log"
constexpr u32 kFilesMax = 8;      // stored sequence files
constexpr u32 kStatsLen = 64;     // bytes of the statistics record
constexpr u32 kItemScratch = 128; // one rendered item, with its NUL
constexpr char kNetcfgFile[] = "netcfg_log";

struct Stats {
    u32 max = 0;
    u32 first = 0;
    u32 last = 0;
};

// Parses a statistics record of len bytes (NUL padding allowed). True only
// when it names all three counts and they are consistent: at most 8 files,
// last = first + max - 1, or all three 0.
bool parse_stats(const char *buf, size_t len, Stats *out);

// Appends text and the record end "/" to path: 0, -1027, -1028, -1029.
i32 append_record(const char *path, const char *text);
// Reads a stored file whole; the trailing "/" becomes the NUL. 0 with a
// buffer the caller frees and its size, -1030, -1, -3.
i32 read_records(const char *path, char **buf, u32 *size);

// A closed line of an ordinary sequence, posted to "cmmod"; owns line.
void post_line(char *line, u32 len);
// The "netcfg_log" lock: held by an append and by the read-upload-delete.
mutex_handle netcfg_mutex();

// The sequence side: drop every sequence; depth back to 10; the enable flag.
void clean_all();
void reset_depth();
bool enabled();

// Test seams: undo log_seq_init and drop every sequence (a restart); the
// current counts.
void release_for_test();
Stats stats_for_test();

}  // namespace vexo::log_seq
