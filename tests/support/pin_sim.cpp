/*
 * Acts as the pin driver: the library's pin calls arrive at static operations that log them and,
 * for the two bus pins, update the line levels. Level changes are decoded into clock edges, starts
 * and stops, which move one state machine that is both bus monitor and slave: it collects bits,
 * decides acknowledges, drives read data and writes the trace. One mutex guards this state; it is
 * taken at the entry points, and the decoding steps run with it already held.
 */
#include "pin_sim.h"

#include <stdio.h>

namespace vexo_test
{

PinSim &PinSim::instance()
{
    // Never destroyed: driver threads of the library (the button scanner)
    // may still read pins while the process exits.
    static PinSim &sim = *new PinSim();
    return sim;
}

PinSim &PinSim::install(u8 sda, u8 scl)
{
    static const pin_intf_s ops = {op_init, op_write, op_read, nullptr, op_control};
    PinSim &sim = instance();
    // The reset also drops the slave script, so a script has to be set after install, not before.
    sim.reset(sda, scl);
    vexo_pin_register(&ops);
    return sim;
}

void PinSim::reset(u8 sda, u8 scl)
{
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    inputs_.assign(256, 0);
    sda_pin_ = sda;
    scl_pin_ = scl;
    script_ = I2cSlaveScript{};
    trace_.clear();
    m_sda_ = m_scl_ = s_sda_ = s_scl_ = 1;
    hold_polls_ = 0;
    falls_ = 0;
    rises_ = 0;
    in_xfer_ = ack_slot_ = reading_ = false;
    ack_level_ = 1;
    bits_ = 0;
    shift_ = 0;
    seg_bytes_ = 0;
    addressed_ = ten_pending_ = ten_selected_ = slave_drives_ = false;
    tx_ = 0xFF;
    address_nacks_left_ = 0;
    data_written_ = 0;
    read_pos_ = 0;
}

// Counts of clock falls, written data bytes and read position are kept, so the script's indexes
// count from the last reset, not from this call.
void PinSim::set_slave(const I2cSlaveScript &script)
{
    std::lock_guard<std::mutex> lock(mu_);
    script_ = script;
    address_nacks_left_ = script.address_nacks;
}

std::string PinSim::trace() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return trace_;
}

std::vector<PinCall> PinSim::calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<PinCall> PinSim::calls_off_bus() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PinCall> out;
    for (const PinCall &c : calls_) {
        if (c.pin != sda_pin_ && c.pin != scl_pin_) {
            out.push_back(c);
        }
    }
    return out;
}

void PinSim::set_input(u32 pin, u32 level)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Pin numbers wrap at 256, here and in op_read: pin 260 shares the slot of pin 4. A level set
    // for a bus pin has no effect on reads, which take the line level instead.
    inputs_[pin & 0xFF] = level;
}

u32 PinSim::scl_rises() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return rises_;
}

i32 PinSim::op_init(u32 pin, u32 mode)
{
    PinSim &sim = instance();
    std::lock_guard<std::mutex> lock(sim.mu_);
    sim.calls_.push_back({PinCall::kInit, pin, mode, {}});
    return 0;
}

i32 PinSim::op_write(u32 pin, u32 level)
{
    PinSim &sim = instance();
    std::lock_guard<std::mutex> lock(sim.mu_);
    sim.calls_.push_back({PinCall::kWrite, pin, level, {}});
    // The old levels are needed to find an edge. If the master releases a clock the slave still
    // holds, the level does not change and no rise is handled yet.
    const u32 old_sda = sim.sda_line();
    const u32 old_scl = sim.scl_line();
    if (pin == sim.sda_pin_) {
        sim.m_sda_ = level ? 1 : 0;
        sim.bus_changed(old_sda, old_scl);
    } else if (pin == sim.scl_pin_) {
        sim.m_scl_ = level ? 1 : 0;
        sim.bus_changed(old_sda, old_scl);
    }
    return 0;
}

i32 PinSim::op_read(u32 pin)
{
    PinSim &sim = instance();
    std::lock_guard<std::mutex> lock(sim.mu_);
    u32 level = 0;
    if (pin == sim.scl_pin_) {
        // Stretching is timed by clock reads alone. With 2 polls, two reads return 0; the third
        // ends the slave's hold, handles the rise if the master has released SCL too, and then
        // returns the new level.
        if (sim.s_scl_ == 0) {
            if (sim.hold_polls_ > 0) {
                --sim.hold_polls_;
            } else {
                const u32 old_sda = sim.sda_line();
                const u32 old_scl = sim.scl_line();
                sim.s_scl_ = 1;
                sim.bus_changed(old_sda, old_scl);
            }
        }
        level = sim.scl_line();
    } else if (pin == sim.sda_pin_) {
        level = sim.sda_line();
    } else {
        level = sim.inputs_[pin & 0xFF];
    }
    sim.calls_.push_back({PinCall::kRead, pin, level, {}});
    return static_cast<i32>(level);
}

i32 PinSim::op_control(u32 pin, u8 cmd, void *arg)
{
    PinSim &sim = instance();
    std::lock_guard<std::mutex> lock(sim.mu_);
    PinCall call{PinCall::kControl, pin, cmd, {}};
    // The record keeps its own copy, so it does not depend on the caller's structure after the
    // call.
    if (cmd == PIN_CMD_IRQ_INIT && arg != nullptr) {
        call.irq = *static_cast<pin_irq_s *>(arg);
    }
    sim.calls_.push_back(call);
    return 0;
}

// Needs mu_ held; the mutex is not recursive, so nothing reached from here may call a public
// method that locks. SDA changes matter only while SCL stays high; with SCL low they just set up
// the next bit.
void PinSim::bus_changed(u32 old_sda, u32 old_scl)
{
    const u32 sda = sda_line();
    const u32 scl = scl_line();
    if (old_scl != scl) {
        if (scl) {
            on_rise();
        } else {
            on_fall();
        }
    } else if (scl == 1 && old_sda != sda) {
        if (sda == 0) {
            on_start();
        } else {
            on_stop();
        }
    }
}

void PinSim::emit(const std::string &token)
{
    if (!trace_.empty()) {
        trace_ += ' ';
    }
    trace_ += token;
}

// A byte whose acknowledge bit was never clocked ends at the next edge that
// matters: a falling clock, a start or a stop.
void PinSim::flush_unacked_byte()
{
    // The decision still has to run for a written byte, since address matching depends on it. The
    // ack_slot_ test keeps it from running twice for one byte.
    if (in_xfer_ && !ack_slot_ && bits_ == 8) {
        if (!reading_) {
            slave_ack_decision(shift_);
        }
        byte_done(false, 1);
    }
}

void PinSim::on_start()
{
    flush_unacked_byte();
    emit(in_xfer_ ? "Sr" : "S");
    in_xfer_ = true;
    // ten_selected_ is left alone: after a repeated start, a 10-bit read sends only the first
    // address byte and relies on the earlier match.
    ack_slot_ = reading_ = addressed_ = ten_pending_ = slave_drives_ = false;
    // Raising SCL ahead of a repeated start has already shifted in a stray bit, which is dropped
    // here.
    bits_ = 0;
    shift_ = 0;
    seg_bytes_ = 0;
    s_sda_ = 1;
}

void PinSim::on_stop()
{
    flush_unacked_byte();
    emit("P");
    in_xfer_ = ack_slot_ = reading_ = addressed_ = false;
    ten_pending_ = ten_selected_ = slave_drives_ = false;
    bits_ = 0;
    shift_ = 0;
    seg_bytes_ = 0;
    s_sda_ = 1;
}

void PinSim::on_rise()
{
    ++rises_;
    if (!in_xfer_) {
        return;
    }
    if (ack_slot_) {
        ack_level_ = sda_line();
    } else if (bits_ < 8) {
        shift_ = static_cast<u8>((shift_ << 1) | sda_line());
        ++bits_;
    }
}

void PinSim::on_fall()
{
    // If the first transfer starts before any fall, fall 0 follows the start, fall 8 ends the
    // eighth bit and fall 9 the acknowledge bit.
    const i32 index = falls_++;
    if (index == script_.stretch_at_fall && script_.stretch_polls > 0) {
        s_scl_ = 0;
        hold_polls_ = script_.stretch_polls;
    }
    if (!in_xfer_) {
        return;
    }
    if (ack_slot_) {
        byte_done(true, ack_level_);
        return;
    }
    if (bits_ == 8) {
        if (!(reading_ ? script_.read_ack_clock : script_.write_ack_clock)) {
            flush_unacked_byte();
            return;
        }
        ack_slot_ = true;
        ack_level_ = 1;
        // The slave answers a written byte; for a read byte it lets go so
        // that the master can answer.
        s_sda_ = !reading_ && slave_ack_decision(shift_) ? 0 : 1;
        return;
    }
    if (reading_ && slave_drives_) {
        // Bit 7 was put out when the byte was loaded; after 3 clocked bits this drives bit 4.
        s_sda_ = (tx_ >> (7 - bits_)) & 1u;
    }
}

bool PinSim::slave_ack_decision(u8 byte)
{
    if (seg_bytes_ == 0) {
        bool match = false;
        if (script_.ten_bit) {
            // Address bits 9 and 8 go into bits 2 and 1: 0x2A5 gives 0xF4, then 0xA5 as second
            // byte. The read form 0xF5 matches only once the full address has been selected.
            const u8 first = static_cast<u8>(0xF0 | ((script_.address >> 7) & 0x06));
            match = (byte & 0xFE) == first && (!(byte & 1) || ten_selected_);
        } else {
            match = (byte >> 1) == (script_.address & 0x7F);
        }
        if (match && address_nacks_left_ > 0) {
            --address_nacks_left_;
            match = false;
        }
        if (match) {
            ten_pending_ = script_.ten_bit && !(byte & 1);
            addressed_ = !ten_pending_;
        }
        return match;
    }
    if (seg_bytes_ == 1 && ten_pending_) {
        ten_pending_ = false;
        if (byte != (script_.address & 0xFF)) {
            return false;
        }
        ten_selected_ = true;
        addressed_ = true;
        return true;
    }
    if (!addressed_) {
        return false;
    }
    // Counts data bytes across transfers, and only those of an addressed slave; the default index
    // of -1 refuses none.
    return data_written_++ != script_.nack_data_index;
}

void PinSim::drive_next_read_byte()
{
    // The first bit must be on the line before the next rising clock. Past the end, 0xFF leaves
    // SDA released.
    tx_ = read_pos_ < script_.read_data.size() ? script_.read_data[read_pos_++] : 0xFF;
    s_sda_ = (tx_ >> 7) & 1u;
}

void PinSim::byte_done(bool ack_clocked, u32 ack_level)
{
    char token[16];
    snprintf(token, sizeof(token), "%s:%02X%s", reading_ ? "r" : "w", shift_,
             ack_clocked ? (ack_level == 0 ? "+" : "-") : "");
    emit(token);
    const u8 byte = shift_;
    ack_slot_ = false;
    bits_ = 0;
    shift_ = 0;
    s_sda_ = 1;
    if (!reading_) {
        // The address byte (the first after a start) sets the direction.
        if (seg_bytes_ == 0) {
            reading_ = (byte & 1) != 0;
            slave_drives_ = reading_ && addressed_;
        }
        ++seg_bytes_;
    } else if (ack_clocked && ack_level != 0) {
        slave_drives_ = false;  // a read ends with the master's no-acknowledge
    }
    // Covers both the first byte after a read address and the next one after the master's
    // acknowledge; without acknowledge clocks, reading simply continues.
    if (reading_ && slave_drives_) {
        drive_next_read_byte();
    }
}

}  // namespace vexo_test
