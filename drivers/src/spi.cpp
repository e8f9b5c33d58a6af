// SPI buses: one mutex per bus serialises the transfers of all its devices,
// chip select included; control and deinit run unlocked and only on a bus
// with at most one device.
#include <string.h>

#include "mem_pool.h"
#include "vexo_guard.h"
#include "vexo_pin.h"
#include "vexo_spi.h"

namespace
{

constexpr i32 kSharedBus = -4;
constexpr u32 kCsPinMode = 0x0212;

bool bus_has_xfer(const spi_dev_s *dev)
{
    return dev != nullptr && dev->bus != nullptr && dev->bus->ops != nullptr &&
           dev->bus->ops->xfer != nullptr;
}

// Runs the messages under the bus mutex, with chip select low around them
// when the bus asks the library to drive it.
i32 spi_run(spi_dev_s *dev, spi_msg_s *msgs, u8 num)
{
    spi_bus_s *bus = dev->bus;
    const bool drive_cs = bus->cfg.cs_by_library == 1 && dev->cs_pin != SPI_NO_CS_PIN;
    vexo::MutexGuard guard(bus->lock);
    if (drive_cs) {
        vexo_pin_write(dev->cs_pin, 0);
    }
    i32 result = 0;
    for (u8 i = 0; i < num; ++i) {
        result |= bus->ops->xfer(bus, &msgs[i]);
    }
    if (drive_cs) {
        vexo_pin_write(dev->cs_pin, 1);
    }
    return result;
}

bool bus_shared(const spi_dev_s *dev)
{
    return dev->bus->dev_num >= 2;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_spi_bus_init(spi_bus_s *bus)
{
    if (bus == nullptr || bus->ops == nullptr || bus->ops->init == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A bus initialised again before any device joins keeps its mutex.
    if (bus->dev_num == 0 && bus->lock == nullptr) {
        if (vexo_hal_mutex_create_init(&bus->lock) != 0) {
            bus->lock = nullptr;
            return OPRT_MALLOC_FAILED;
        }
    }
    vexo::MutexGuard guard(bus->lock);
    return bus->ops->init(bus, &bus->cfg);
}

VEXO_API i32 vexo_spi_bus_add_device(spi_bus_s *bus, spi_dev_s **dev, const u8 *cs_pin)
{
    if (bus == nullptr || dev == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *d = static_cast<spi_dev_s *>(Malloc(sizeof(spi_dev_s)));
    *dev = d;
    if (d == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(d, 0, sizeof(*d));
    d->bus = bus;
    d->cs_pin = SPI_NO_CS_PIN;
    if (bus->cfg.cs_per_device == 1 && cs_pin != nullptr) {
        d->cs_pin = *cs_pin;
        vexo_pin_init(d->cs_pin, kCsPinMode);
    }
    ++bus->dev_num;
    return OPRT_OK;
}

VEXO_API i32 vexo_spi_xfer(spi_dev_s *dev, const void *send, void *recv, u32 len)
{
    if (!bus_has_xfer(dev)) {
        return OPRT_INVALID_PARM;
    }
    spi_msg_s msg{send, recv, len};
    return spi_run(dev, &msg, 1);
}

VEXO_API i32 vexo_spi_xfer_msg(spi_dev_s *dev, spi_msg_s *msgs, u8 num)
{
    if (!bus_has_xfer(dev) || (msgs == nullptr && num > 0)) {
        return OPRT_INVALID_PARM;
    }
    return spi_run(dev, msgs, num);
}

VEXO_API i32 vexo_spi_exchange(spi_dev_s *dev, u16 word, void *recv)
{
    if (!bus_has_xfer(dev)) {
        return OPRT_INVALID_PARM;
    }
    // One byte goes out: the word's low byte, whatever the machine's byte
    // order (the high byte follows in memory for a driver that reads more).
    const u8 out[2] = {static_cast<u8>(word & 0xFF), static_cast<u8>(word >> 8)};
    spi_msg_s msg{out, recv, 1};
    return spi_run(dev, &msg, 1);
}

VEXO_API i32 vexo_spi_control(spi_dev_s *dev, u8 cmd, void *arg)
{
    if (dev == nullptr || dev->bus == nullptr || dev->bus->ops == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (bus_shared(dev)) {
        return kSharedBus;
    }
    spi_bus_s *bus = dev->bus;
    return bus->ops->control == nullptr ? OPRT_OK : bus->ops->control(bus, cmd, arg);
}

VEXO_API i32 vexo_spi_deinit(spi_dev_s *dev)
{
    if (dev == nullptr || dev->bus == nullptr || dev->bus->ops == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (bus_shared(dev)) {
        return kSharedBus;
    }
    spi_bus_s *bus = dev->bus;
    bus->dev_num = 0;
    const i32 rc = bus->ops->deinit == nullptr ? OPRT_OK : bus->ops->deinit(bus);
    // The next bus init makes a new mutex; this one would otherwise leak.
    if (bus->lock != nullptr) {
        vexo_hal_mutex_release(bus->lock);
        bus->lock = nullptr;
    }
    return rc;
}

}  // extern "C"
