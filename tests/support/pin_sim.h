// A pin driver for tests. Ordinary pins record what the library does to
// them; two chosen pins form an open-drain I2C bus (a line reads low when
// either the master or the slave pulls it) with one scripted slave on it
// and a monitor that decodes the bus into a trace:
//   "S" start, "Sr" repeated start, "P" stop,
//   "w:A0+" a byte the master wrote and the slave acknowledged ("-" not
//   acknowledged, no sign when no acknowledge bit was clocked),
//   "r:11+" a byte the master read and acknowledged ("-" not acknowledged).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vexo_pin.h"

namespace vexo_test
{

struct I2cSlaveScript {
    u16 address = 0x50;
    bool ten_bit = false;
    u32 address_nacks = 0;        // matching address bytes refused before the first acknowledge
    i32 nack_data_index = -1;     // the written data byte (from 0, over the whole run) refused
    std::vector<u8> read_data;    // what reads return, in order; 0xFF after the end
    bool write_ack_clock = true;  // false: written bytes have no acknowledge clock (flag 0x0080)
    bool read_ack_clock = true;   // false: read bytes have no acknowledge clock (flag 0x0040)
    i32 stretch_at_fall = -1;     // the falling clock edge (from 0) after which the slave holds SCL
    u32 stretch_polls = 0;        // reads of SCL that still see it low
};

struct PinCall {
    enum Kind { kInit, kWrite, kRead, kControl } kind;
    u32 pin;
    u32 value;      // mode for init, level for write and read, command for control
    pin_irq_s irq;  // copy of the argument of control 5
};

class PinSim
{
   public:
    static PinSim &instance();
    // Registers the simulator as the pin driver and resets it, with the I2C
    // bus on the given pins.
    static PinSim &install(u8 sda = 4, u8 scl = 5);

    void set_slave(const I2cSlaveScript &script);
    std::string trace() const;
    std::vector<PinCall> calls() const;
    // Calls on pins other than the bus pins.
    std::vector<PinCall> calls_off_bus() const;
    void set_input(u32 pin, u32 level);
    u32 scl_rises() const;

   private:
    PinSim() = default;
    void reset(u8 sda, u8 scl);
    static i32 op_init(u32 pin, u32 mode);
    static i32 op_write(u32 pin, u32 level);
    static i32 op_read(u32 pin);
    static i32 op_control(u32 pin, u8 cmd, void *arg);

    u32 sda_line() const { return m_sda_ & s_sda_; }
    u32 scl_line() const { return m_scl_ & s_scl_; }
    void bus_changed(u32 old_sda, u32 old_scl);
    void on_start();
    void on_stop();
    void on_rise();
    void on_fall();
    void flush_unacked_byte();
    void byte_done(bool ack_clocked, u32 ack_level);
    bool slave_ack_decision(u8 byte);
    void drive_next_read_byte();
    void emit(const std::string &token);

    mutable std::mutex mu_;
    std::vector<PinCall> calls_;
    std::vector<u32> inputs_ = std::vector<u32>(256, 0);
    u8 sda_pin_ = 4;
    u8 scl_pin_ = 5;
    I2cSlaveScript script_;
    std::string trace_;

    // Lines: 1 released, 0 pulled low.
    u32 m_sda_ = 1, m_scl_ = 1, s_sda_ = 1, s_scl_ = 1;
    u32 hold_polls_ = 0;
    i32 falls_ = 0;
    u32 rises_ = 0;

    // Monitor and slave state.
    bool in_xfer_ = false;
    bool ack_slot_ = false;
    u32 ack_level_ = 1;
    bool reading_ = false;
    i32 bits_ = 0;
    u8 shift_ = 0;
    i32 seg_bytes_ = 0;          // bytes since the last (repeated) start
    bool addressed_ = false;     // the slave answers this segment
    bool ten_pending_ = false;   // first 10-bit byte matched, second byte next
    bool ten_selected_ = false;  // 10-bit address matched since the last stop
    bool slave_drives_ = false;  // the slave transmits the current read byte
    u8 tx_ = 0xFF;
    u32 address_nacks_left_ = 0;
    i32 data_written_ = 0;
    size_t read_pos_ = 0;
};

}  // namespace vexo_test
