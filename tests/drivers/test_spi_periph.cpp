// SPI bus locking and chip select, and the I2S, ADC, PWM, timer and RTC
// wrappers over recording and empty driver tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "pin_sim.h"
#include "recording_drivers.h"
#include "vexo_hal.h"
#include "vexo_periph.h"
#include "vexo_spi.h"

namespace
{

using vexo_test::PinCall;
using vexo_test::PinSim;
using Lines = std::vector<std::string>;
namespace calls = vexo_test::calls;

// Gives each test the OS interface, a fresh pin simulator and an emptied call log. The log and the
// scripted driver result live in the calls namespace, outside the fixture, so one test's leftovers
// would otherwise reach the next. Several tests end with a nonzero scripted result, while later
// ones expect 0.
class Periph : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        vexo_os_intf_init();
        sim_ = &PinSim::install();
        calls::clear();
    }
    PinSim *sim_ = nullptr;
};

// ---- SPI -------------------------------------------------------------------

class Spi : public Periph
{
   protected:
    // The base runs first, because it empties the log that the recording driver writes to. No
    // mutex is made here: tests that transfer call vexo_spi_bus_init themselves, while adding a
    // device works without it.
    void SetUp() override
    {
        Periph::SetUp();
        bus_.ops = &vexo_test::kRecordingSpi;
        bus_.cfg.cs_per_device = 1;
        bus_.cfg.cs_by_library = 1;
    }
    // The test owns the devices that the library allocated in add(), and the bus mutex. The lock
    // is null if the bus was never initialised, or after the last device was deinitialised, so it
    // is released only when present.
    void TearDown() override
    {
        for (spi_dev_s *dev : devs_) {
            Free(dev);
        }
        if (bus_.lock != nullptr) {
            vexo_hal_mutex_release(bus_.lock);
        }
    }
    // A null pin asks for a device without its own chip select. The device is remembered so that
    // TearDown can free it.
    spi_dev_s *add(const u8 *pin)
    {
        spi_dev_s *dev = nullptr;
        EXPECT_EQ(vexo_spi_bus_add_device(&bus_, &dev, pin), 0);
        devs_.push_back(dev);
        return dev;
    }
    // Writes to the chip-select pins, as "pin:level".
    Lines cs_writes() const
    {
        Lines out;
        for (const PinCall &c : sim_->calls_off_bus()) {
            // Pin setup made by add() is logged as kInit and skipped here, so only level changes
            // count.
            if (c.kind == PinCall::kWrite) {
                out.push_back(std::to_string(c.pin) + ":" + std::to_string(c.value));
            }
        }
        return out;
    }

    // Value-initialised, so dev_num starts at 0 and lock at null; TearDown and the first init
    // depend on that.
    spi_bus_s bus_{};
    std::vector<spi_dev_s *> devs_;
};

TEST_F(Spi, InitMakesTheBusMutexAndCallsTheDriver)
{
    EXPECT_EQ(vexo_spi_bus_init(&bus_), 0);
    EXPECT_NE(bus_.lock, nullptr);
    mutex_handle first = bus_.lock;
    EXPECT_EQ(vexo_spi_bus_init(&bus_), 0);  // no device yet: the same mutex
    EXPECT_EQ(bus_.lock, first);
    // The second init reaches the driver again although the mutex is kept, hence two identical
    // lines.
    EXPECT_EQ(calls::take(), (Lines{"spi.init cs_per_device=1", "spi.init cs_per_device=1"}));

    spi_bus_s bare{};
    EXPECT_EQ(vexo_spi_bus_init(nullptr), -2);
    EXPECT_EQ(vexo_spi_bus_init(&bare), -2);  // no table
    bare.ops = &vexo_test::kEmptySpi;
    EXPECT_EQ(vexo_spi_bus_init(&bare), -2);  // no init slot
}

TEST_F(Spi, AddDeviceSetsUpItsChipSelectPin)
{
    const u8 pin = 7;
    spi_dev_s *with_pin = add(&pin);
    EXPECT_EQ(with_pin->bus, &bus_);
    EXPECT_EQ(with_pin->cs_pin, 7);
    // A device without a pin still counts towards dev_num, which later decides whether control and
    // deinit are allowed.
    spi_dev_s *without = add(nullptr);
    EXPECT_EQ(without->cs_pin, SPI_NO_CS_PIN);
    EXPECT_EQ(bus_.dev_num, 2);
    const std::vector<PinCall> pins = sim_->calls_off_bus();
    // Adding a device configures its pin but writes no level to it; the pinless device leaves no
    // call at all.
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].kind, PinCall::kInit);
    EXPECT_EQ(pins[0].pin, 7u);
    EXPECT_EQ(pins[0].value, 0x0212u);

    bus_.cfg.cs_per_device = 0;  // one shared select: the pin is ignored
    spi_dev_s *shared = add(&pin);
    EXPECT_EQ(shared->cs_pin, SPI_NO_CS_PIN);
    EXPECT_EQ(sim_->calls_off_bus().size(), 1u);

    EXPECT_EQ(vexo_spi_bus_add_device(nullptr, &shared, &pin), -2);
    EXPECT_EQ(vexo_spi_bus_add_device(&bus_, nullptr, &pin), -2);
}

TEST_F(Spi, TransfersDriveChipSelectAroundAllMessages)
{
    ASSERT_EQ(vexo_spi_bus_init(&bus_), 0);
    const u8 pin = 7;
    spi_dev_s *dev = add(&pin);
    // Drops the driver's init line, so the comparison below sees transfers only.
    calls::take();

    const u8 out[] = {0x9F, 0, 0};
    u8 in[3] = {};
    EXPECT_EQ(vexo_spi_xfer(dev, out, in, 3), 0);
    EXPECT_EQ(cs_writes(), (Lines{"7:0", "7:1"}));

    // A new simulator starts with an empty pin log, so the next check does not see the first
    // transfer's two writes.
    sim_ = &PinSim::install();
    // Each of the three messages now returns 1 from the driver. The expected total is 1 and not 3,
    // so the results are not added up.
    calls::set_result(1);
    // One message sends, one receives and one does both. The receive-only message has no send
    // buffer and is logged with first=0. Chip select goes low once before the first message and
    // high once after the last.
    spi_msg_s msgs[] = {{out, nullptr, 1}, {nullptr, in, 2}, {out, in, 3}};
    EXPECT_EQ(vexo_spi_xfer_msg(dev, msgs, 3), 1);
    EXPECT_EQ(cs_writes(), (Lines{"7:0", "7:1"}));

    calls::set_result(4);
    EXPECT_EQ(vexo_spi_exchange(dev, 0x00A5, in), 4);
    // One line from the plain transfer, three from the message list and one from the exchange.
    // First bytes are logged in decimal: 0x9F is 159 and 0xA5 is 165.
    EXPECT_EQ(calls::take(),
              (Lines{"spi.xfer len=3 first=159", "spi.xfer len=1 first=159", "spi.xfer len=2 first=0",
                     "spi.xfer len=3 first=159", "spi.xfer len=1 first=165"}));

    // A bus that drives its own chip select: the library leaves the pin.
    sim_ = &PinSim::install();
    bus_.cfg.cs_by_library = 0;
    // The scripted result 4 is still in force, so the transfer reaches the driver even though no
    // pin is written.
    EXPECT_EQ(vexo_spi_xfer(dev, out, in, 3), 4);
    EXPECT_TRUE(cs_writes().empty());
}

// The exchange's one byte on the wire is the word's low byte, on a
// big-endian machine as on a little-endian one.
TEST_F(Spi, ExchangeSendsTheWordsLowByte)
{
    ASSERT_EQ(vexo_spi_bus_init(&bus_), 0);
    const u8 pin = 7;
    spi_dev_s *dev = add(&pin);
    calls::take();
    u8 in[1] = {};
    // The two words tell the bytes apart: 0x3CA5 has low byte 0xA5, or 165, and high byte 0x3C, or
    // 60. 0x0100 has low byte 0 and high byte 1.
    EXPECT_EQ(vexo_spi_exchange(dev, 0x3CA5, in), 0);
    EXPECT_EQ(vexo_spi_exchange(dev, 0x0100, in), 0);
    EXPECT_EQ(calls::take(), (Lines{"spi.xfer len=1 first=165", "spi.xfer len=1 first=0"}));
}

TEST_F(Spi, SharedBusRefusesControlAndDeinit)
{
    ASSERT_EQ(vexo_spi_bus_init(&bus_), 0);
    const u8 pins[] = {7, 8};
    spi_dev_s *a = add(&pins[0]);
    add(&pins[1]);
    calls::take();
    // With two devices on the bus, both calls are refused before the driver is reached, since
    // either would affect the other device too.
    EXPECT_EQ(vexo_spi_control(a, 3, nullptr), -4);
    EXPECT_EQ(vexo_spi_deinit(a), -4);
    EXPECT_TRUE(calls::take().empty());

    // Sets the count by hand to make the bus look unshared. Both devices stay in devs_, so
    // TearDown still frees them.
    bus_.dev_num = 1;
    EXPECT_EQ(vexo_spi_control(a, 3, nullptr), 0);
    EXPECT_EQ(vexo_spi_deinit(a), 0);
    EXPECT_EQ(bus_.dev_num, 0);
    EXPECT_EQ(bus_.lock, nullptr);  // the next init makes a new one
    EXPECT_EQ(calls::take(), (Lines{"spi.control cmd=3", "spi.deinit"}));

    bus_.ops = &vexo_test::kEmptySpi;
    // Empty control and deinit slots count as success, but a transfer without its slot is an
    // error, because no data could move.
    EXPECT_EQ(vexo_spi_control(a, 3, nullptr), 0);
    EXPECT_EQ(vexo_spi_deinit(a), 0);
    EXPECT_EQ(vexo_spi_xfer(a, pins, nullptr, 1), -2);  // no xfer slot
    EXPECT_EQ(vexo_spi_xfer(nullptr, pins, nullptr, 1), -2);
    EXPECT_EQ(vexo_spi_control(nullptr, 3, nullptr), -2);
}

// Concurrency: two devices of one bus transfer from two threads; the bus
// mutex keeps one transfer in the driver at a time, chip select included.
TEST_F(Spi, BusMutexSerialisesDevices)
{
    ASSERT_EQ(vexo_spi_bus_init(&bus_), 0);
    const u8 pins[] = {7, 8};
    spi_dev_s *a = add(&pins[0]);
    spi_dev_s *b = add(&pins[1]);
    sim_ = &PinSim::install();
    calls::take();
    constexpr int kTransfers = 300;
    // The worker makes no checks itself; the shared records are judged after both threads have
    // been joined.
    auto run = [](spi_dev_s *dev) {
        const u8 out[] = {1, 2, 3, 4};
        for (int i = 0; i < kTransfers; ++i) {
            vexo_spi_xfer(dev, out, nullptr, 4);
        }
    };
    std::thread ta(run, a);
    std::thread tb(run, b);
    ta.join();
    tb.join();
    EXPECT_EQ(calls::spi_max_in_flight(), 1);
    // Two devices with 300 transfers each make 600 driver calls.
    EXPECT_EQ(calls::take().size(), 2u * kTransfers);
    // Every select is released before the other device's is taken.
    const Lines writes = cs_writes();
    // Each transfer writes its pin twice, low and then high, so 600 transfers leave 1200 writes.
    ASSERT_EQ(writes.size(), 4u * kTransfers);
    // Takes the writes in pairs: the second must raise the pin that the first lowered. A sequence
    // such as 7:0, 8:0 fails at the second entry.
    for (size_t i = 0; i < writes.size(); i += 2) {
        const std::string pin = writes[i].substr(0, writes[i].find(':'));
        ASSERT_EQ(writes[i], pin + ":0") << i;
        ASSERT_EQ(writes[i + 1], pin + ":1") << i;
    }
}

// ---- I2S, ADC, timer, RTC -----------------------------------------------------

TEST_F(Periph, I2sWrappers)
{
    i2s_dev_s dev{};
    dev.ops = &vexo_test::kRecordingI2s;
    u8 buf[4] = {};
    EXPECT_EQ(vexo_i2s_init(&dev), 0);
    EXPECT_EQ(vexo_i2s_start(&dev), 0);
    EXPECT_EQ(vexo_i2s_write(&dev, buf, 4), 0);
    EXPECT_EQ(vexo_i2s_read(&dev, buf, 2), 0);
    EXPECT_EQ(vexo_i2s_stop(&dev), 0);
    EXPECT_EQ(vexo_i2s_control(&dev, 40, nullptr), 0);
    EXPECT_EQ(vexo_i2s_deinit(&dev), 0);
    // Start and stop reach the driver as control commands 32 and 33, while the caller's own
    // command 40 passes through unchanged.
    EXPECT_EQ(calls::take(), (Lines{"i2s.init", "i2s.control cmd=32", "i2s.write len=4", "i2s.read len=2",
                                    "i2s.control cmd=33", "i2s.control cmd=40", "i2s.deinit"}));

    dev.ops = &vexo_test::kEmptyI2s;
    // The braced list is evaluated from left to right, so all seven wrappers have run before the
    // first result is checked.
    for (i32 rc :
         {vexo_i2s_init(&dev), vexo_i2s_start(&dev), vexo_i2s_stop(&dev), vexo_i2s_write(&dev, buf, 1),
          vexo_i2s_read(&dev, buf, 1), vexo_i2s_control(&dev, 1, nullptr), vexo_i2s_deinit(&dev)}) {
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(vexo_i2s_read(nullptr, buf, 1), -2);
    dev.ops = nullptr;
    EXPECT_EQ(vexo_i2s_start(&dev), -2);
}

TEST_F(Periph, AdcConvertsIntoConsecutiveCells)
{
    adc_dev_s dev{};
    dev.ops = &vexo_test::kRecordingAdc;
    calls::set_adc_samples({10, 20, 30, 40});
    // The fifth cell is a guard: its 99 must survive a conversion of four samples.
    u16 samples[5] = {0, 0, 0, 0, 99};
    EXPECT_EQ(vexo_adc_convert(&dev, samples, 4), 0);
    EXPECT_EQ(std::vector<u16>(samples, samples + 5), (std::vector<u16>{10, 20, 30, 40, 99}));
    // The driver is called once per sample.
    EXPECT_EQ(calls::take().size(), 4u);
    // A null buffer is accepted when no samples are asked for; with a count of 1 it is refused
    // below.
    EXPECT_EQ(vexo_adc_convert(&dev, nullptr, 0), 0);
    EXPECT_TRUE(calls::take().empty());
    calls::set_result(2);
    // Two samples that each return 2 give 2 | 2 = 2, where a sum would give 4.
    EXPECT_EQ(vexo_adc_convert(&dev, samples, 2), 2);  // OR of the results
    EXPECT_EQ(vexo_adc_init(&dev), 2);
    EXPECT_EQ(vexo_adc_control(&dev, 5, nullptr), 2);
    EXPECT_EQ(vexo_adc_deinit(&dev), 2);

    dev.ops = &vexo_test::kEmptyAdc;
    // Conversion reports the empty slot with -1, while init, control and deinit treat theirs as
    // success.
    EXPECT_EQ(vexo_adc_convert(&dev, samples, 3), -1);
    EXPECT_EQ(vexo_adc_init(&dev), 0);
    EXPECT_EQ(vexo_adc_control(&dev, 5, nullptr), 0);
    EXPECT_EQ(vexo_adc_deinit(&dev), 0);
    EXPECT_EQ(vexo_adc_convert(nullptr, samples, 1), -2);
    EXPECT_EQ(vexo_adc_convert(&dev, nullptr, 1), -2);
}

TEST_F(Periph, TimerWrappers)
{
    timer_dev_s dev{};
    dev.ops = &vexo_test::kRecordingTimer;
    EXPECT_EQ(vexo_timer_init(&dev), 0);
    EXPECT_EQ(vexo_timer_start(&dev, 1500), 0);
    EXPECT_EQ(vexo_timer_stop(&dev), 0);
    EXPECT_EQ(vexo_timer_control(&dev, 4, nullptr), 0);
    EXPECT_EQ(vexo_timer_deinit(&dev), 0);
    EXPECT_EQ(calls::take(),
              (Lines{"timer.init", "timer.start 1500", "timer.stop", "timer.control cmd=4", "timer.deinit"}));
    dev.ops = &vexo_test::kEmptyTimer;
    // The 9 must not appear below: with empty slots no driver function runs, and the wrappers
    // answer 0 themselves.
    calls::set_result(9);
    for (i32 rc : {vexo_timer_init(&dev), vexo_timer_start(&dev, 1), vexo_timer_stop(&dev),
                   vexo_timer_control(&dev, 1, nullptr), vexo_timer_deinit(&dev)}) {
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(vexo_timer_start(nullptr, 1), -2);
}

TEST_F(Periph, RtcRegistrationAndReplacement)
{
    // A registration outlives the test, so a repeated run in the same process already finds a
    // driver and must skip this check.
    if (vexo_driver_find(DRIVER_CLASS_RTC, 7) == nullptr) {
        EXPECT_EQ(vexo_rtc_init(), -2);  // nothing registered yet
    }
    EXPECT_EQ(vexo_rtc_register(nullptr), -2);
    ASSERT_EQ(vexo_rtc_register(&vexo_test::kRecordingRtc), 0);
    EXPECT_NE(vexo_driver_find(DRIVER_CLASS_RTC, 7), nullptr);
    u32 now = 0;
    EXPECT_EQ(vexo_rtc_init(), 0);
    EXPECT_EQ(vexo_rtc_time_get(&now), 0);
    EXPECT_EQ(now, 1700000000u);
    EXPECT_EQ(vexo_rtc_time_set(42), 0);
    EXPECT_EQ(vexo_rtc_control(6, nullptr), 0);
    EXPECT_EQ(vexo_rtc_deinit(), 0);
    EXPECT_EQ(calls::take(),
              (Lines{"rtc.init", "rtc.time_get", "rtc.time_set 42", "rtc.control cmd=6", "rtc.deinit"}));

    // Registering again succeeds and replaces the table. The calls below answer -1 and the
    // recording driver logs nothing more.
    ASSERT_EQ(vexo_rtc_register(&vexo_test::kEmptyRtc), 0);
    EXPECT_EQ(vexo_rtc_init(), -1);
    EXPECT_EQ(vexo_rtc_time_get(&now), -1);
    EXPECT_EQ(vexo_rtc_time_set(1), -1);
    EXPECT_EQ(vexo_rtc_control(1, nullptr), -1);
    EXPECT_EQ(vexo_rtc_deinit(), -1);
    EXPECT_TRUE(calls::take().empty());
}

// ---- PWM -------------------------------------------------------------------

struct PwmCase {
    // The first two fields are the inputs and the rest the expected outcome. The period is 1e9 /
    // frequency and the pulse is period * duty: 1000 and 0.25 give 1000000 and 250000. Duty may
    // exceed 1, so 1.5 gives a pulse longer than the period.
    float frequency;
    float duty;
    i32 result;
    u32 period;
    u32 pulse;
};

// Ordered comparisons with NaN are false, so a plain test for "zero or below" would let it
// through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Single-precision arithmetic, truncated: 1e9/3 is 333333344 in float.
constexpr PwmCase kPwmCases[] = {
    {1000, 0.25f, 0, 1000000, 250000},
    {3, 0.5f, 0, 333333344, 166666672},
    {7, 0.7f, 0, 142857136, 99999992},
    {50, 0.333f, 0, 20000000, 6660000},
    {1e9f, 1, 0, 1, 1},
    {0.25f, 1, 0, 4000000000u, 4000000000u},
    {1000, 1.5f, 0, 1000000, 1500000},
    // Refused, nothing stored: no period for 0 or below, or one that does
    // not fit 32 bits, or a pulse that does not.
    {0, 0.5f, -2, 0, 0},
    {-5, 0.5f, -2, 0, 0},
    {kNaN, 0.5f, -2, 0, 0},
    {0.2f, 0.5f, -2, 0, 0},
    {1000, -0.5f, -2, 0, 0},
    {0.25f, 2, -2, 0, 0},
};

TEST_F(Periph, PwmSetArithmetic)
{
    // The 32-bit limit is 4294967295. Frequency 0.25 gives a period of 4000000000, which fits, but
    // 0.2 gives 5000000000, which does not. With duty 2, the period for 0.25 still fits but the
    // pulse would be 8000000000.
    for (const PwmCase &c : kPwmCases) {
        SCOPED_TRACE(::testing::Message() << "frequency " << c.frequency << " duty " << c.duty);
        // A zeroed device for each case, so zeros after a refusal show that nothing was stored.
        pwm_dev_s dev{};
        dev.ops = &vexo_test::kRecordingPwm;
        calls::take();
        EXPECT_EQ(vexo_pwm_set(&dev, c.frequency, c.duty), c.result);
        EXPECT_EQ(dev.cfg.period, c.period);
        EXPECT_EQ(dev.cfg.pulse, c.pulse);
        if (c.result == 0) {
            EXPECT_EQ(dev.cfg.duty, c.duty);
            EXPECT_EQ(calls::take(), (Lines{"pwm.control cmd=32 period=" + std::to_string(c.period) +
                                            " pulse=" + std::to_string(c.pulse)}));
        } else {
            EXPECT_EQ(dev.cfg.duty, 0.0f);
            EXPECT_TRUE(calls::take().empty());
        }
    }
}

TEST_F(Periph, PwmSettersKeepWhatTheyDoNotChange)
{
    pwm_dev_s dev{};
    dev.ops = &vexo_test::kRecordingPwm;
    // A marker in the driver's private field, which none of the setters may disturb.
    dev.cfg.drv_priv = 0x5A;
    ASSERT_EQ(vexo_pwm_set(&dev, 1000, 0.25f), 0);
    // Changing the frequency recomputes the period alone: 1e9 / 2000 = 500000. Pulse and stored
    // duty stay as they were, so the pulse is now half the period until the duty is set again.
    EXPECT_EQ(vexo_pwm_frequency_set(&dev, 2000), 0);
    EXPECT_EQ(dev.cfg.period, 500000u);
    EXPECT_EQ(dev.cfg.pulse, 250000u);
    EXPECT_EQ(dev.cfg.duty, 0.25f);
    // The pulse is taken from the current period: 500000 * 0.1 = 50000.
    EXPECT_EQ(vexo_pwm_duty_set(&dev, 0.1f), 0);
    EXPECT_EQ(dev.cfg.pulse, 50000u);
    EXPECT_EQ(vexo_pwm_polarity_set(&dev, 1), 0);
    EXPECT_EQ(dev.cfg.polarity, 1);
    EXPECT_EQ(vexo_pwm_frequency_set(&dev, 0), -2);
    EXPECT_EQ(vexo_pwm_frequency_set(&dev, -1), -2);
    EXPECT_EQ(dev.cfg.period, 500000u);
    EXPECT_EQ(dev.cfg.drv_priv, 0x5A);
    // Each setter has its own command, 32 to 35. The two refused frequencies leave no line, so
    // they never reached the driver.
    EXPECT_EQ(calls::take(),
              (Lines{"pwm.control cmd=32 period=1000000 pulse=250000",
                     "pwm.control cmd=33 period=500000 pulse=250000",
                     "pwm.control cmd=34 period=500000 pulse=50000", "pwm.control cmd=35 arg=1"}));
}

TEST_F(Periph, PwmEmptySlots)
{
    pwm_dev_s dev{};
    dev.ops = &vexo_test::kEmptyPwm;
    for (i32 rc : {vexo_pwm_init(&dev), vexo_pwm_start(&dev), vexo_pwm_stop(&dev),
                   vexo_pwm_control(&dev, 1, nullptr), vexo_pwm_deinit(&dev)}) {
        EXPECT_EQ(rc, 0);
    }
    // The setters store even without a control slot, and say so with -1.
    EXPECT_EQ(vexo_pwm_set(&dev, 1000, 0.5f), -1);
    EXPECT_EQ(dev.cfg.pulse, 500000u);
    // The period becomes 1e9 / 500 = 2000000 and is kept despite the -1, so that result does not
    // mean the configuration is unchanged.
    EXPECT_EQ(vexo_pwm_frequency_set(&dev, 500), -1);
    EXPECT_EQ(dev.cfg.period, 2000000u);
    EXPECT_EQ(vexo_pwm_duty_set(&dev, 0.25f), -1);
    EXPECT_EQ(dev.cfg.pulse, 500000u);
    EXPECT_EQ(vexo_pwm_polarity_set(&dev, 1), -1);
    EXPECT_EQ(dev.cfg.polarity, 1);
    EXPECT_EQ(vexo_pwm_set(nullptr, 1000, 0.5f), -2);
    EXPECT_EQ(vexo_pwm_start(nullptr), -2);
}

}  // namespace
