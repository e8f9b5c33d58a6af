// The member store's bench: the runtime with a system table whose tick the
// test moves and whose sleeps are recorded (each lasts 1 ms of real time),
// a file table that fails or holds writes to chosen files, the key-value
// store in a temporary directory, and a store restarted per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexo_types.h"

namespace grp_test
{

void set_tick(u64 ms);
void advance(u64 ms);
std::vector<u32> sleeps();
void clear_sleeps();

// Writes to paths ending in the suffix fail (no byte written) while set.
void fail_writes(const std::string &suffix);
// Writes to paths ending in the suffix wait for release_writes().
void hold_writes(const std::string &suffix);
bool write_held();
void release_writes();

std::string read_file(const std::string &path);  // "<none>" when missing
void write_file(const std::string &path, const std::string &data);

class StoreTest : public ::testing::Test
{
   protected:
    void SetUp() override;
    void TearDown() override;
    // Stops the store and starts it again on dir_.
    void restart();
    // Waits until the worker has made two more passes (each ends in a sleep).
    void settle();
    std::string file(const char *name) const { return read_file(dir_.join(name)); }
    std::string flag() const;
    // The data file the flag selects: where the last complete list is,
    // however many saves a run of edits took.
    std::string current() const;
    vexo_test::TempDir dir_;
};

}  // namespace grp_test
