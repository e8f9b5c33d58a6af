// Command table registration and lookup.
#include "cli_cmd_table.h"

#include <string.h>

#include <atomic>

#include "mem_pool.h"

namespace vexo::cli
{
namespace
{

// Stores the registered row arrays and searches them without a lock. Registration claims a free
// static slot first and pushes onto a heap list once the slots are gone. In both cases the last
// write, a slot's count or the list head, is a release store that readers pair with an acquire
// load. Lookup, execution and TAB completion all go through cli_cmd_walk. Entries are never
// removed or freed, so a row pointer found once stays usable.
constexpr u32 kStaticSlots = 10;
constexpr i32 kNoCommand = -6;

// A slot is claimed by its pointer and published by its count.
struct cli_static_slot_s {
    std::atomic<const cli_cmd_s *> rows;
    // Zero means free, or claimed but not yet published; the exported function refuses a count of
    // 0, so a published slot is never mistaken for these.
    std::atomic<u8> count;
};

struct cli_table_node_s {
    cli_table_node_s *next;
    u8 count;
    const cli_cmd_s *rows;
};

cli_static_slot_s s_cli_static_table[kStaticSlots];
std::atomic<cli_table_node_s *> s_cli_dynamic_table{nullptr};

// false when visit asked to stop.
bool walk_rows(const cli_cmd_s *rows, u8 count, bool (*visit)(const cli_cmd_s *, void *), void *ctx)
{
    for (u8 i = 0; i < count; ++i) {
        // Skipping unnamed rows here lets visitors pass row->name to strcmp without a check.
        if (rows[i].name != nullptr && !visit(&rows[i], ctx)) {
            return false;
        }
    }
    return true;
}

}  // namespace

i32 cli_cmd_register(const cli_cmd_s *rows, u8 count)
{
    for (cli_static_slot_s &slot : s_cli_static_table) {
        // Declared inside the loop because a failed exchange overwrites it with the slot's current
        // pointer.
        const cli_cmd_s *expected = nullptr;
        if (slot.rows.compare_exchange_strong(expected, rows)) {
            slot.count.store(count, std::memory_order_release);
            return OPRT_OK;
        }
    }
    auto *node = static_cast<cli_table_node_s *>(Malloc(sizeof(cli_table_node_s)));
    if (node == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    node->count = count;
    node->rows = rows;
    node->next = s_cli_dynamic_table.load(std::memory_order_relaxed);
    // A failed exchange reloads node->next with the current head, so the loop needs no body.
    while (!s_cli_dynamic_table.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
    }
    return OPRT_OK;
}

void cli_cmd_walk(bool (*visit)(const cli_cmd_s *row, void *ctx), void *ctx)
{
    for (cli_static_slot_s &slot : s_cli_static_table) {
        const u8 count = slot.count.load(std::memory_order_acquire);
        // An unpublished slot is skipped rather than ending the walk, as a later slot may be
        // published first.
        if (count != 0 && !walk_rows(slot.rows.load(std::memory_order_relaxed), count, visit, ctx)) {
            return;
        }
    }
    for (const cli_table_node_s *node = s_cli_dynamic_table.load(std::memory_order_acquire); node != nullptr;
         node = node->next) {
        if (!walk_rows(node->rows, node->count, visit, ctx)) {
            return;
        }
    }
}

const cli_cmd_s *cli_cmd_find_with_name(const char *name)
{
    const cli_cmd_s *found = nullptr;
    if (name == nullptr) {
        return nullptr;
    }
    // With duplicate names the lowest static slot wins; within the heap list the latest
    // registration wins.
    cli_cmd_for_each([&](const cli_cmd_s *row) {
        if (strcmp(row->name, name) == 0) {
            found = row;
            return false;
        }
        return true;
    });
    return found;
}

i32 cli_cmd_exec(i32 argc, char *argv[])
{
    // A line of only spaces gives argc 0, so argv[0] must not be read.
    const cli_cmd_s *row = argc > 0 ? cli_cmd_find_with_name(argv[0]) : nullptr;
    if (row == nullptr) {
        return kNoCommand;
    }
    if (row->func != nullptr) {
        row->func(argc, argv);
    }
    return OPRT_OK;
}

}  // namespace vexo::cli

extern "C" VEXO_API i32 vexo_cli_cmd_register(const cli_cmd_s *cmds, u8 count)
{
    if (cmds == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    return vexo::cli::cli_cmd_register(cmds, count);
}
