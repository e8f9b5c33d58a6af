// The software I2C master: an I2C bus bit-banged on two pins of the pin
// driver. Lines are open-drain: writing 1 releases a line (a pull-up takes it
// high unless a slave holds it low), writing 0 pulls it low. Only the clock
// going high waits for a slave, which may stretch it up to the configured
// number of polls.
#include <string.h>

#include "mem_pool.h"
#include "vexo_i2c.h"
#include "vexo_pin.h"

namespace
{

struct sw_i2c_dev_s {
    i2c_dev_s dev;  // first, so that the ops receive this object
    sw_i2c_cfg_s cfg;
};

// Results of the bus primitives.
constexpr i32 kAck = 0;
constexpr i32 kNack = 1;
constexpr i32 kClockTimeout = 2;

constexpr u32 kAddressRetries = 2;
constexpr u32 kPinMode = 0x0216;

class SwBus
{
   public:
    explicit SwBus(const sw_i2c_cfg_s &cfg) : cfg_(cfg) {}

    void delay() const { vexo_soft_i2c_delay(cfg_.delay); }
    void sda(u32 level) const { vexo_pin_write(cfg_.sda, level); }
    void scl(u32 level) const { vexo_pin_write(cfg_.scl, level); }
    i32 read_sda() const { return vexo_pin_read(cfg_.sda); }

    // Releases the clock and waits for it to read high: the one place a slave
    // may hold the bus.
    i32 scl_high() const
    {
        scl(1);
        for (u64 poll = 0; poll <= static_cast<u64>(cfg_.timeout); ++poll) {
            delay();
            if (vexo_pin_read(cfg_.scl) == 1) {
                return kAck;
            }
        }
        return kClockTimeout;
    }

    void start() const
    {
        sda(0);
        delay();
        scl(0);
    }

    void restart() const
    {
        sda(1);
        scl_high();
        delay();
        sda(0);
        delay();
        scl(0);
    }

    void stop() const
    {
        sda(0);
        delay();
        scl_high();
        sda(1);
        delay();
    }

    i32 wait_ack() const
    {
        sda(1);
        delay();
        if (scl_high() != kAck) {
            return kClockTimeout;
        }
        const i32 level = read_sda();
        scl(0);
        return level == 0 ? kAck : kNack;
    }

    i32 write_byte(u8 byte, u16 flags) const
    {
        for (i32 bit = 7; bit >= 0; --bit) {
            scl(0);
            sda((byte >> bit) & 1u);
            delay();
            if (scl_high() != kAck) {
                return kClockTimeout;
            }
        }
        if (flags & I2C_FLAG_NO_WRITE_ACK) {
            return kAck;
        }
        scl(0);
        return wait_ack();
    }

    i32 read_byte(u8 *byte) const
    {
        sda(1);
        delay();
        u8 value = 0;
        for (i32 bit = 0; bit < 8; ++bit) {
            if (scl_high() != kAck) {
                return kClockTimeout;
            }
            value = static_cast<u8>((value << 1) | (read_sda() & 1));
            scl(0);
            delay();
        }
        *byte = value;
        return kAck;
    }

    // Acknowledges a received byte when more follow; otherwise leaves SDA
    // released, which is the "no acknowledge" that ends a read.
    i32 send_ack_or_nack(bool more) const
    {
        if (more) {
            sda(0);
        }
        delay();
        if (scl_high() != kAck) {
            return kClockTimeout;
        }
        scl(0);
        return kAck;
    }

    i32 send_data(i2c_msg_s *msg) const
    {
        while (msg->len > 0) {
            const i32 rc = write_byte(*msg->buf, msg->flags);
            if (rc != kAck && !(rc == kNack && (msg->flags & I2C_FLAG_IGNORE_NACK))) {
                return kClockTimeout;
            }
            ++msg->buf;
            --msg->len;
        }
        return kAck;
    }

    i32 recv_bytes(i2c_msg_s *msg) const
    {
        while (msg->len > 0) {
            const i32 rc = read_byte(msg->buf);
            if (rc != kAck) {
                return rc;
            }
            ++msg->buf;
            --msg->len;
            if (!(msg->flags & I2C_FLAG_NO_READ_ACK) && send_ack_or_nack(msg->len > 0) != kAck) {
                return kClockTimeout;
            }
        }
        return kAck;
    }

    i32 send_address(u8 byte, u32 retries, u16 flags) const
    {
        for (u32 attempt = 0;; ++attempt) {
            const i32 rc = write_byte(byte, flags);
            if (rc == kAck || attempt == retries) {
                return rc;
            }
            stop();
            delay();
            start();
        }
    }

    // 0, or 2 when the address failed. A missing acknowledge passes with
    // I2C_FLAG_IGNORE_NACK; a clock held low never does: ignoring it would
    // clock the data out after a broken address and report success.
    i32 message_address(const i2c_msg_s *msg) const
    {
        const u16 flags = msg->flags;
        const bool read = (flags & I2C_FLAG_RD) != 0;
        auto failed = [flags](i32 rc) {
            return rc == kClockTimeout || (rc == kNack && !(flags & I2C_FLAG_IGNORE_NACK));
        };
        if (!(flags & I2C_FLAG_ADDR_10BIT)) {
            const u8 byte = static_cast<u8>(((msg->addr << 1) & 0xFF) | (read ? 1 : 0));
            return failed(send_address(byte, kAddressRetries, flags)) ? kClockTimeout : kAck;
        }
        const u8 first = static_cast<u8>(0xF0 | ((msg->addr >> 7) & 0x06));
        if (failed(send_address(first, kAddressRetries, flags)) ||
            failed(write_byte(static_cast<u8>(msg->addr & 0xFF), flags))) {
            return kClockTimeout;
        }
        if (read) {
            restart();
            if (failed(send_address(static_cast<u8>(first | 1), kAddressRetries, flags))) {
                return kClockTimeout;
            }
        }
        return kAck;
    }

    i32 xfer(i2c_msg_s *msgs, u8 num) const
    {
        i32 result = OPRT_OK;
        start();
        for (u8 i = 0; i < num; ++i) {
            i2c_msg_s *msg = &msgs[i];
            if (!(msg->flags & I2C_FLAG_NO_START)) {
                if (i > 0) {
                    restart();
                }
                if (message_address(msg) != kAck) {
                    result = OPRT_COM_ERROR;
                    break;
                }
            }
            const i32 rc = (msg->flags & I2C_FLAG_RD) ? recv_bytes(msg) : send_data(msg);
            if (rc != kAck) {
                result = OPRT_COM_ERROR;
                break;
            }
        }
        stop();
        return result;
    }

   private:
    const sw_i2c_cfg_s &cfg_;
};

const sw_i2c_cfg_s &cfg_of(const i2c_dev_s *dev)
{
    return reinterpret_cast<const sw_i2c_dev_s *>(dev)->cfg;
}

i32 sw_i2c_init(i2c_dev_s *dev, u32 * /*cfg*/)
{
    const sw_i2c_cfg_s &cfg = cfg_of(dev);
    vexo_pin_init(cfg.scl, kPinMode);
    vexo_pin_init(cfg.sda, kPinMode);
    SwBus(cfg).delay();
    return OPRT_OK;
}

i32 sw_i2c_xfer(i2c_dev_s *dev, i2c_msg_s *msgs, u8 num)
{
    return SwBus(cfg_of(dev)).xfer(msgs, num);
}

i32 sw_i2c_control(i2c_dev_s * /*dev*/, u8 /*cmd*/, void * /*arg*/)
{
    return OPRT_OK;
}
i32 sw_i2c_deinit(i2c_dev_s * /*dev*/)
{
    return OPRT_OK;
}

constexpr i2c_intf_s sw_i2c_ops = {sw_i2c_init, sw_i2c_xfer, sw_i2c_control, sw_i2c_deinit};

}  // namespace

extern "C" {

VEXO_API i32 vexo_soft_i2c_delay(u32 n)
{
    for (u32 pass = 0; pass < n; ++pass) {
        volatile u8 counter = 0;
        do {
            counter = static_cast<u8>(counter + 1);
        } while (counter != 0);
    }
    return 0;
}

VEXO_API i32 vexo_sw_i2c_register(u8 port, const sw_i2c_cfg_s *cfg)
{
    if (cfg == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (vexo_driver_find(DRIVER_CLASS_I2C, port) != nullptr) {
        return OPRT_COM_ERROR;
    }
    auto *obj = static_cast<sw_i2c_dev_s *>(Malloc(sizeof(sw_i2c_dev_s)));
    if (obj == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(obj, 0, sizeof(*obj));
    obj->dev.ops = &sw_i2c_ops;
    obj->cfg = *cfg;
    return vexo_driver_register(&obj->dev.node, DRIVER_CLASS_I2C, port);
}

}  // extern "C"
