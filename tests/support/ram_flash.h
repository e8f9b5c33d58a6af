// A RAM stand-in for raw NOR flash behind the storage table (kind 12), for
// the flash stores' tests. It behaves like NOR: erase works on whole,
// aligned sectors and sets their bytes to 0xFF, programming can only clear
// bits (the new byte is old AND data), so programming a byte twice without
// an erase shows exactly what real flash would.
//
// Power cuts: ram_flash_cut_power_at(n) lets the n-th erase or program from
// then on be torn (see TornWrite) and fail; from then on nothing reaches the
// array and every read, program and erase fails with -1 until
// ram_flash_restore_power(). A test re-mounts after restoring power to see
// what a device would find after a reboot.
//
// One instance per process; the host serialises its calls, as it does for
// the stores that use it.
#pragma once

#include <vector>

#include "vexo_os_intf.h"

namespace vexo_test
{

// What reaches the array of the erase or program that trips a power cut.
enum class TornWrite {
    kNone,  // nothing
    kHalf,  // erase: the first half of the range reads 0xFF, the rest is as it was;
            // program: the first half of the bytes (rounded down) is programmed
    kFull,  // all of it; the call still fails, as power went before it could report
};

struct RamFlashCounters {
    u32 reads;
    u32 writes;  // program calls
    u32 erases;
};

// Installs a flash of `size` bytes (a multiple of `sector_size`) at absolute
// addresses base .. base + size - 1, all bytes erased, counters zero, power
// on, no descriptions. Runs vexo_os_intf_init first when the platform
// tables are not installed yet. Installing again starts a fresh flash.
void ram_flash_install(u32 size, u32 sector_size, u32 base = 0);
// Removes the storage table.
void ram_flash_uninstall();

// What get_storage_desc and get_uf_desc return (NULL by default); the
// pointers are not owned and must outlive their use.
void ram_flash_set_storage_desc(flash_storage_desc_s *desc);
void ram_flash_set_uf_desc(uf_area_desc_s *desc);

RamFlashCounters ram_flash_counters();
void ram_flash_reset_counters();
// Erase and program calls since install (or the last counter reset): what
// a power-cut sweep iterates over.
u32 ram_flash_mutations();

// Arms a cut at the n-th erase or program call from now (1 = the next one);
// n = 0 cuts power at once. Calls refused for bad arguments do not count.
void ram_flash_cut_power_at(u32 n, TornWrite torn = TornWrite::kHalf);
bool ram_flash_power_is_cut();
// Power back on; an armed cut that has not tripped is cancelled.
void ram_flash_restore_power();

// The array itself, for inspecting or damaging it (offset 0 is `base`).
u8 *ram_flash_bytes();
u32 ram_flash_base();
u32 ram_flash_size();
u32 ram_flash_sector_size();
std::vector<u8> ram_flash_snapshot();
// Replaces the contents; the image must have the flash's size.
void ram_flash_load(const std::vector<u8> &image);

}  // namespace vexo_test
