// The RAM NOR-flash stand-in: the storage table over a byte array, with
// call counters and power cuts.
#include "ram_flash.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "vexo_hal.h"

namespace vexo_test
{
namespace
{

constexpr i32 kFail = -1;

// All state of the one flash. Assigning a fresh RamFlash resets everything at once, and the
// default sector of 1 keeps the modulo in flash_erase defined even before an install.
struct RamFlash {
    std::vector<u8> bytes;
    u32 base = 0;
    u32 sector = 1;
    RamFlashCounters counters = {};
    u32 mutations = 0;
    u32 cut_countdown = 0;  // 0: no cut armed
    TornWrite torn = TornWrite::kHalf;
    bool power_cut = false;
    flash_storage_desc_s *storage_desc = nullptr;
    uf_area_desc_s *uf_desc = nullptr;
};

RamFlash g_flash;

bool in_range(u32 addr, u32 size)
{
    // The first test keeps the subtraction from wrapping, and the 64-bit sum cannot overflow. With
    // base 0 and 4096 bytes, address 4095 with size 1 gives 4096 and passes; size 2 gives 4097 and
    // fails.
    return addr >= g_flash.base && u64{addr} - g_flash.base + size <= g_flash.bytes.size();
}

u8 *at(u32 addr)
{
    return g_flash.bytes.data() + (addr - g_flash.base);
}

// Counts a mutation that passed its argument checks; returns how much of it
// reaches the array: all, or the torn part when it trips the armed cut.
enum class Reach { kAll, kTorn, kNothing };

// With a countdown of 2, the first call lowers it to 1 and returns kAll; the second lowers it to
// 0, cuts the power and returns kTorn; later calls return kNothing and are not counted. Zero is
// tested before the decrement, so an unarmed countdown never wraps.
Reach next_mutation()
{
    if (g_flash.power_cut) {
        return Reach::kNothing;
    }
    ++g_flash.mutations;
    if (g_flash.cut_countdown == 0 || --g_flash.cut_countdown != 0) {
        return Reach::kAll;
    }
    g_flash.power_cut = true;
    return Reach::kTorn;
}

u32 torn_length(u32 size)
{
    switch (g_flash.torn) {
        case TornWrite::kNone:
            return 0;
        case TornWrite::kHalf:
            // Integer division rounds down: 5 bytes give 2, and a single byte gives 0.
            return size / 2;
        case TornWrite::kFull:
            return size;
    }
    return 0;
}

// Reads do not go through next_mutation, so they never trip an armed cut. A failed read leaves dst
// untouched.
i32 flash_read(u32 addr, u8 *dst, u32 size)
{
    ++g_flash.counters.reads;
    if (g_flash.power_cut || dst == nullptr || !in_range(addr, size)) {
        return kFail;
    }
    std::memcpy(dst, at(addr), size);
    return 0;
}

i32 flash_write(u32 addr, const u8 *src, u32 size)
{
    // Counted before the argument checks, so a refused call shows up in the writes counter but not
    // in the mutations.
    ++g_flash.counters.writes;
    if (src == nullptr || !in_range(addr, size)) {
        return kFail;
    }
    const Reach reach = next_mutation();
    const u32 n = reach == Reach::kAll ? size : reach == Reach::kTorn ? torn_length(size) : 0;
    u8 *dst = at(addr);
    for (u32 i = 0; i < n; ++i) {
        // Bits can only go from 1 to 0: writing 0x3C over 0xF0 leaves 0x30.
        dst[i] &= src[i];
    }
    return reach == Reach::kAll ? 0 : kFail;
}

i32 flash_erase(u32 addr, u32 size)
{
    ++g_flash.counters.erases;
    // Alignment is measured from the base, not from address 0. The offset wraps for an address
    // below the base, but in_range then refuses the call.
    const u32 offset = addr - g_flash.base;
    if (size == 0 || !in_range(addr, size) || offset % g_flash.sector != 0 || size % g_flash.sector != 0) {
        return kFail;
    }
    const Reach reach = next_mutation();
    const u32 n = reach == Reach::kAll ? size : reach == Reach::kTorn ? torn_length(size) : 0;
    std::memset(at(addr), 0xFF, n);
    return reach == Reach::kAll ? 0 : kFail;
}

flash_storage_desc_s *get_storage_desc()
{
    return g_flash.storage_desc;
}
uf_area_desc_s *get_uf_desc()
{
    return g_flash.uf_desc;
}

const os_storage_intf_s kTable = {flash_read, flash_write, flash_erase, get_storage_desc, get_uf_desc};

}  // namespace

void ram_flash_install(u32 size, u32 sector_size, u32 base)
{
    assert(sector_size != 0 && size % sector_size == 0);
    // The last byte may sit at UINT32_MAX itself: base 0xFFFFF000 with 0x1000 bytes just fits.
    assert(u64{base} + size <= u64{UINT32_MAX} + 1);
    if (vexo_os_adapter_get_intf(INTF_SYSTEM) == nullptr) {
        vexo_os_intf_init();
    }
    // The reset comes before the registration, so a call through the table finds the new array and
    // no cut left from an earlier flash.
    g_flash = RamFlash{};
    g_flash.bytes.assign(size, 0xFF);
    g_flash.base = base;
    g_flash.sector = sector_size;
    vexo_os_adapt_reg_intf(INTF_STORAGE, const_cast<os_storage_intf_s *>(&kTable));
    vexo_os_storage_intf_init();
}

void ram_flash_uninstall()
{
    // The table is taken out before the array is freed, so that dispatched calls do not arrive at
    // an empty flash.
    vexo_os_adapt_reg_intf(INTF_STORAGE, nullptr);
    vexo_os_storage_intf_init();
    g_flash = RamFlash{};
}

void ram_flash_set_storage_desc(flash_storage_desc_s *desc)
{
    g_flash.storage_desc = desc;
}
void ram_flash_set_uf_desc(uf_area_desc_s *desc)
{
    g_flash.uf_desc = desc;
}

RamFlashCounters ram_flash_counters()
{
    return g_flash.counters;
}

// Leaves an armed cut and its countdown as they are; only the counts return to zero.
void ram_flash_reset_counters()
{
    g_flash.counters = {};
    g_flash.mutations = 0;
}

u32 ram_flash_mutations()
{
    return g_flash.mutations;
}

void ram_flash_cut_power_at(u32 n, TornWrite torn)
{
    g_flash.torn = torn;
    g_flash.cut_countdown = n;
    // Assigned in both directions: a nonzero n also turns the power back on if it was cut, and
    // replaces a cut armed earlier.
    g_flash.power_cut = n == 0;
}

bool ram_flash_power_is_cut()
{
    return g_flash.power_cut;
}

void ram_flash_restore_power()
{
    g_flash.power_cut = false;
    g_flash.cut_countdown = 0;
}

// The pointer holds until the next install or uninstall. Changes made through it bypass the
// bit-clearing rule, the counters and the power state.
u8 *ram_flash_bytes()
{
    return g_flash.bytes.data();
}
u32 ram_flash_base()
{
    return g_flash.base;
}
u32 ram_flash_size()
{
    return static_cast<u32>(g_flash.bytes.size());
}
u32 ram_flash_sector_size()
{
    return g_flash.sector;
}
std::vector<u8> ram_flash_snapshot()
{
    return g_flash.bytes;
}

void ram_flash_load(const std::vector<u8> &image)
{
    assert(image.size() == g_flash.bytes.size());
    // Copies in place, so pointers from ram_flash_bytes stay valid, and neither the counters nor
    // an armed cut change.
    std::copy(image.begin(), image.end(), g_flash.bytes.begin());
}

}  // namespace vexo_test
