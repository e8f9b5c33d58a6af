// The console's command tables: ten static slots, then a heap list, each
// entry holding a caller-owned array of rows. Registration may run on any
// thread while the console looks commands up, so every entry is complete
// before a reader can see it.
#pragma once

#include <type_traits>

#include "vexo_cli.h"

namespace vexo::cli
{

i32 cli_cmd_register(const cli_cmd_s *rows, u8 count);

// Calls visit(row, ctx) for every row that has a name, in search order
// (static slots in slot order, then the heap list from its head), until
// visit returns false.
void cli_cmd_walk(bool (*visit)(const cli_cmd_s *row, void *ctx), void *ctx);

template <typename Visit>
void cli_cmd_for_each(Visit &&visit)
{
    using V = std::remove_reference_t<Visit>;
    cli_cmd_walk([](const cli_cmd_s *row, void *ctx) { return (*static_cast<V *>(ctx))(row); }, &visit);
}

// The first row with exactly that name; nullptr when absent or name is NULL.
const cli_cmd_s *cli_cmd_find_with_name(const char *name);

// Runs the command named by argv[0]: 0, or -6 when no row has that name.
i32 cli_cmd_exec(i32 argc, char *argv[]);

}  // namespace vexo::cli
