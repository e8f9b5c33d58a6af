// The member store's state, shared by the store, its edits and the
// re-query of the "grp_sce" worker.
#pragma once

#include <atomic>

#include "uni_thread.h"
#include "vexo_types.h"

struct cJSON;

namespace grp_sce
{

constexpr u32 kDevIdMax = 25;
constexpr u32 kDpSlots = 64;

// One device of the scene-recording list or of the query list.
struct DevTmp {
    DevTmp *next;
    char dev[kDevIdMax + 1];
    u8 dp[kDpSlots];    // 0: free slot
    u8 mark[kDpSlots];  // query list only: slot to be queried
    i32 cnt;
};

// A pending re-query.
struct Cmd {
    Cmd *next;
    u16 grp;
    u16 sce;
    char dev[kDevIdMax + 1];
    u8 dpid;
    u8 in_use;
    u32 time;  // uptime in ms when queued
    i32 id;
};

// Room for a file's whole path: a storage directory whose paths do not fit
// is refused, never cut (a cut path names another file).
constexpr size_t kGrpScePathMax = 256;

struct Info {
    mutex_handle mutex;       // the store mutex: everything below but the file fields
    mutex_handle file_mutex;  // orders file writes against clearings
    THRD_HANDLE worker;
    u32 clear_pending;
    DevTmp *rec;
    u32 rec_cnt;
    Cmd *cmds;
    u32 cmd_cnt;
    DevTmp *query;  // worker only
    u32 query_cnt;
    std::atomic<u8> save_needed;
    u8 selector;     // file mutex
    u32 clear_gen;   // file mutex: clearings so far
    char flag_path[kGrpScePathMax];
    char save_path[kGrpScePathMax];
    char bak_path[kGrpScePathMax];
    char *list;  // compact JSON text, NULL when there is none
};

Info &info();

// Uptime in ms, wrapping.
u32 now_ms();
// Adds a DP to the device's entry of a recording or query list: the first
// free slot of an existing entry (a 65th DP is dropped), or a new entry at
// the front. 0, or -3 when no entry could be allocated.
i32 add_dev_dp(DevTmp **head, u32 *cnt, const char *dev, u8 dpid);
void free_dev_list(DevTmp **head, u32 *cnt);
// Member-entry fields: false when the key is missing or not a number.
bool entry_id(const cJSON *entry, const char *key, u16 *out);
// The lazy save; worker only.
void lazy_save();
// One re-query step; true when a command was due and handled.
bool query_step();
// Empties the three files; the caller may hold the store mutex.
void clear_files();

}  // namespace grp_sce
