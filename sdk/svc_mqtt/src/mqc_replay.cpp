// The replay table of the cloud session. Checking and recording are split so
// that the payload codec can refuse a replay before it decrypts anything yet
// record the sequence only once the payload proved genuine: a forged payload
// with a high sequence number must not lock out the real sender.
#include "mqc_replay.h"

#include <atomic>

#include "lazy_mutex.h"
#include "vexo_guard.h"

namespace
{

struct pcmcd_entry_s {
    u32 source;
    u32 sequence;  // the last one accepted
};

struct replay_table_s {
    pcmcd_entry_s entries[MQC_PCMCD_SRC_LMT];
    u8 count;  // entries in use
    u8 ring;   // the entry the next new source overwrites
};

std::atomic<mutex_handle> s_replay_mutex{nullptr};
replay_table_s s_replay{};  // guarded by s_replay_mutex
std::atomic<u32> s_time_check{0};

pcmcd_entry_s *find_entry(u32 source)
{
    for (u8 i = 0; i < s_replay.count; ++i) {
        if (s_replay.entries[i].source == source) {
            return &s_replay.entries[i];
        }
    }
    return nullptr;
}

i32 check(u32 source, u32 sequence, bool record)
{
    if (s_time_check.load(std::memory_order_relaxed) == 0 || source == 0) {
        return OPRT_OK;
    }
    vexo::MutexGuard lock(vexo::lazy_mutex(s_replay_mutex));
    pcmcd_entry_s *entry = find_entry(source);
    if (entry != nullptr) {
        if (entry->sequence >= sequence) {
            return OPRT_MQC_PCMCD_REPLAYED;
        }
        if (record) {
            entry->sequence = sequence;
        }
        return OPRT_OK;
    }
    if (record) {
        s_replay.entries[s_replay.ring] = {source, sequence};
        s_replay.ring = static_cast<u8>((s_replay.ring + 1) % MQC_PCMCD_SRC_LMT);
        if (s_replay.count < MQC_PCMCD_SRC_LMT) {
            ++s_replay.count;
        }
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 mqc_very_pcmcd_mcd(u32 source, u32 sequence)
{
    return check(source, sequence, true);
}

i32 mqc_pcmcd_check(u32 source, u32 sequence)
{
    return check(source, sequence, false);
}

i32 mqc_replay_init(void)
{
    mutex_handle mutex = vexo::lazy_mutex(s_replay_mutex);
    if (mutex == nullptr) {
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard lock(mutex);
    s_replay = replay_table_s{};
    s_time_check.store(0);
    return OPRT_OK;
}

void mqc_set_time_check(u32 on)
{
    s_time_check.store(on != 0 ? 1 : 0);
}

u32 mqc_get_time_check(void)
{
    return s_time_check.load();
}

}  // extern "C"
