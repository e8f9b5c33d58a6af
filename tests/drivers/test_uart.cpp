// UART objects: the receive ring fed through the interrupt handler, blocking
// and non-blocking reads, reconfiguration, refusals and the port-indexed API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_uart.h"
#include "vexo_hal.h"
#include "vexo_uart.h"

namespace
{

using vexo_test::FakeUart;
using namespace std::chrono_literals;

// Repeats the alphabet, so byte 26 is 'a' again; lost or reordered bytes show up as a break in the
// sequence.
std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>('a' + i % 26));
    }
    return s;
}

// Reads at most len bytes and cuts the string to the count returned. An error and an empty ring
// both give "", so tests that care about the code call vexo_uart_read directly.
std::string read_string(uart_dev_s *dev, u16 len)
{
    std::string buf(len, '\0');
    const i32 n = vexo_uart_read(dev, reinterpret_cast<u8 *>(&buf[0]), len);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

class Uart : public ::testing::Test
{
   protected:
    void SetUp() override { vexo_os_intf_init(); }

    // Interrupt receive with the given ring size and extra flags.
    void init_int(FakeUart &uart, u16 ring, u16 extra_flags = 0)
    {
        // Flags and ring size must be set before init, which builds the ring from them. Without
        // UART_FLAG_NONBLOCK among the extra flags, a read from an empty ring blocks.
        uart.dev()->cfg.flags = static_cast<u16>(UART_FLAG_INT_RX | extra_flags);
        uart.dev()->cfg.ring_size = ring;
        ASSERT_EQ(vexo_uart_init(uart.dev()), 0);
    }
};

TEST_F(Uart, InterruptInitAsksMultiByteThenInstallsHandlerThenEnables)
{
    FakeUart uart(7);
    init_int(uart, 16);
    // Command 7 asks about multi-byte receive, 5 installs the handler and 3 enables the interrupt.
    // Enabling comes last, so that no interrupt arrives before there is a handler to take it.
    EXPECT_EQ(uart.control_cmds(), (std::vector<u8>{7, 5, 3}));
    EXPECT_TRUE(uart.irq_enabled());
    EXPECT_NE(uart.dev()->ring, nullptr);
    EXPECT_NE(uart.dev()->rx_notify, nullptr);
    EXPECT_EQ(vexo_uart_deinit(uart.dev()), 0);
    EXPECT_EQ(uart.dev()->ring, nullptr);
    EXPECT_EQ(uart.deinit_calls(), 1);
}

TEST_F(Uart, FullRingKeepsSizeMinusOneAndFlushEmptiesIt)
{
    FakeUart uart(7);
    init_int(uart, 256, UART_FLAG_NONBLOCK);
    const std::string burst = pattern(300);
    uart.inject(burst);
    // One cell stays unused, so 256 cells hold 255 bytes. The other 45 of the 300 are dropped, and
    // the read below shows that the oldest bytes are the ones kept.
    EXPECT_EQ(vexo_uart_int_bufsize(uart.dev()), 255);
    EXPECT_EQ(read_string(uart.dev(), 10), burst.substr(0, 10));
    vexo_uart_int_flush(uart.dev());
    EXPECT_EQ(vexo_uart_int_bufsize(uart.dev()), 0);
    uart.inject("xyz");
    EXPECT_EQ(read_string(uart.dev(), 10), "xyz");
    vexo_uart_deinit(uart.dev());
}

TEST_F(Uart, RingWrapsAroundWithoutLosingOrder)
{
    FakeUart uart(7);
    // Eight cells hold seven bytes. Each of the twelve rounds puts in five and takes out three and
    // then two, so the positions pass the end of the ring repeatedly while it never fills.
    init_int(uart, 8, UART_FLAG_NONBLOCK);
    std::string got;
    const std::string all = pattern(60);
    for (size_t at = 0; at < all.size(); at += 5) {
        uart.inject(all.substr(at, 5));
        EXPECT_EQ(vexo_uart_int_bufsize(uart.dev()), 5);
        got += read_string(uart.dev(), 3);
        got += read_string(uart.dev(), 3);
    }
    EXPECT_EQ(got, all);
    vexo_uart_deinit(uart.dev());
}

TEST_F(Uart, HandlerActsOnReceiveEventsOnlyAndHonoursMultiByteMark)
{
    FakeUart single(7);
    single.inject("abc");  // arrives before any handler exists: stays in the FIFO
    init_int(single, 16, UART_FLAG_NONBLOCK);
    // An event other than UART_EVENT_RX moves nothing, even though bytes are waiting in the FIFO.
    single.raise(1);
    EXPECT_EQ(vexo_uart_int_bufsize(single.dev()), 0);
    single.raise(UART_EVENT_RX);
    // Without the multi-byte mark, one interrupt takes one byte, which leaves two of the three in
    // the FIFO.
    EXPECT_EQ(vexo_uart_int_bufsize(single.dev()), 1);
    EXPECT_EQ(single.fifo_size(), 2u);
    vexo_uart_deinit(single.dev());

    FakeUart multi(8);
    multi.multi_byte = true;
    init_int(multi, 16, UART_FLAG_NONBLOCK);
    multi.inject("hello");  // one interrupt drains the FIFO
    EXPECT_EQ(vexo_uart_int_bufsize(multi.dev()), 5);
    EXPECT_EQ(multi.fifo_size(), 0u);
    EXPECT_EQ(read_string(multi.dev(), 16), "hello");
    vexo_uart_deinit(multi.dev());
}

TEST_F(Uart, NonBlockingAndBlockingReadsReturnWhatIsWaiting)
{
    FakeUart nb(7);
    init_int(nb, 64, UART_FLAG_NONBLOCK);
    // With the non-blocking flag, an empty ring gives an empty result at once.
    EXPECT_EQ(read_string(nb.dev(), 10), "");
    u8 byte = 0;
    EXPECT_EQ(vexo_uart_read(nb.dev(), &byte, 0), 0);
    vexo_uart_deinit(nb.dev());

    FakeUart blocking(8);
    init_int(blocking, 64);
    blocking.inject("xyz");
    // A blocking read waits only while the ring is empty. Once bytes are there it returns them,
    // here three of the ten asked for.
    EXPECT_EQ(read_string(blocking.dev(), 10), "xyz");
    vexo_uart_deinit(blocking.dev());
}

// Concurrency: a reader blocks on an empty ring until a byte arrives. Many
// rounds of one byte each give the interrupt many chances to land between
// the reader's emptiness check and its wait; a lost wake-up stalls a round.
TEST_F(Uart, BlockingReadNeverMissesAWakeUp)
{
    FakeUart uart(7);
    init_int(uart, 32);
    constexpr int kRounds = 20000;
    // Counts finished rounds. The main thread injects the next byte only after this passes the
    // current round, so each read finds exactly one byte although it asks for four.
    std::atomic<int> received{0};
    std::atomic<bool> in_order{true};
    std::atomic<bool> give_up{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; i < kRounds && !give_up.load(); ++i) {
            const std::string got = read_string(uart.dev(), 4);
            if (got != std::string(1, static_cast<char>('A' + i % 26))) {
                in_order = false;
            }
            // Stored after the check, so in_order already reflects this round when the main thread
            // moves on.
            received.store(i + 1);
        }
        done = true;
    });
    for (int round = 0; round < kRounds; ++round) {
        uart.inject(std::string(1, static_cast<char>('A' + round % 26)));
        // The limit applies to each round and turns a lost wake-up into a reported failure instead
        // of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.load() <= round && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (received.load() <= round) {
            ADD_FAILURE() << "reader missed the byte of round " << round;
            // Set before the loop below, so that the reader leaves at its next check. It may be
            // blocked in a read, so bytes are injected until it reports done; otherwise the join
            // would wait forever.
            give_up = true;
            while (!done.load()) {  // wake the reader until it has left
                uart.inject("x");
                std::this_thread::yield();
            }
            break;
        }
    }
    reader.join();
    // The bytes injected to free a stuck reader break the sequence, so order counts only if the
    // test did not give up.
    EXPECT_TRUE(in_order.load() || give_up.load());
    vexo_uart_deinit(uart.dev());
}

TEST_F(Uart, BlockingReadWaitsForTheNextByte)
{
    FakeUart uart(7);
    init_int(uart, 32);
    auto reader = std::async(std::launch::async, [&] { return read_string(uart.dev(), 10); });
    // Nothing has been injected yet, so the read must still be waiting after 50 ms.
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    uart.inject("k");
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "k");
    vexo_uart_deinit(uart.dev());
}

TEST_F(Uart, ReconfigureRebuildsTheRing)
{
    FakeUart uart(7);
    init_int(uart, 16, UART_FLAG_NONBLOCK);
    uart.inject("stale");
    // Clears the records of the first init, so the checks below see the reconfiguration alone.
    uart.clear_records();
    // Starts from a copy of the current configuration, which keeps the interrupt and non-blocking
    // flags and changes only size and speed.
    uart_cfg_s cfg = uart.dev()->cfg;
    cfg.ring_size = 64;
    cfg.baud = 9600;
    EXPECT_EQ(vexo_uart_control(uart.dev(), UART_CMD_RECONFIG, &cfg), 0);
    // Command 4 turns the interrupt off before the ring is replaced; then the usual 7, 5, 3 of an
    // interrupt init follow.
    EXPECT_EQ(uart.control_cmds(), (std::vector<u8>{4, 7, 5, 3}));
    EXPECT_EQ(uart.deinit_calls(), 1);
    EXPECT_EQ(uart.init_calls(), 1);
    EXPECT_EQ(uart.dev()->cfg.baud, 9600u);
    EXPECT_TRUE(uart.irq_enabled());
    // The five stale bytes went with the old ring.
    EXPECT_EQ(vexo_uart_int_bufsize(uart.dev()), 0);
    uart.inject(pattern(100));
    // The new size is in force: 64 cells keep 63 of the 100 bytes.
    EXPECT_EQ(vexo_uart_int_bufsize(uart.dev()), 63);
    // A refused interrupt disable stops the reconfiguration at once.
    uart.failing_control = 4;
    EXPECT_EQ(vexo_uart_control(uart.dev(), UART_CMD_RECONFIG, &cfg), -1);
    // The old ring is still in place after the refusal, so the deinit below has it to free.
    EXPECT_NE(uart.dev()->ring, nullptr);
    vexo_uart_deinit(uart.dev());
}

TEST_F(Uart, OtherControlsGoToTheDriver)
{
    FakeUart uart(7);
    // A command the library does not handle itself is passed on, even before the UART has been
    // initialised.
    EXPECT_EQ(vexo_uart_control(uart.dev(), 9, nullptr), 0);
    EXPECT_EQ(uart.control_cmds(), (std::vector<u8>{9}));
    EXPECT_EQ(vexo_uart_control(uart.dev(), UART_CMD_RECONFIG, nullptr), -2);
}

TEST_F(Uart, RingSizesBelowTwoAreRefused)
{
    // One cell always stays empty, so a ring of one could hold nothing. Both sizes are refused
    // before the driver's init is called.
    for (u16 size : {0, 1}) {
        FakeUart uart(7);
        uart.dev()->cfg.flags = UART_FLAG_INT_RX;
        uart.dev()->cfg.ring_size = size;
        EXPECT_EQ(vexo_uart_init(uart.dev()), -2) << size;
        EXPECT_EQ(uart.init_calls(), 0);
        EXPECT_EQ(uart.dev()->ring, nullptr);
    }
    FakeUart smallest(7);
    init_int(smallest, 2, UART_FLAG_NONBLOCK);
    smallest.inject("pq");
    // The smallest ring holds a single byte, so 'q' is dropped.
    EXPECT_EQ(read_string(smallest.dev(), 4), "p");
    vexo_uart_deinit(smallest.dev());
}

TEST_F(Uart, IncompleteObjectsAreRefused)
{
    EXPECT_EQ(vexo_uart_init(nullptr), -2);
    EXPECT_EQ(vexo_uart_deinit(nullptr), -2);
    EXPECT_EQ(vexo_uart_write(nullptr, reinterpret_cast<const u8 *>("a"), 1), -2);
    EXPECT_EQ(vexo_uart_read(nullptr, nullptr, 1), -2);
    EXPECT_EQ(vexo_uart_control(nullptr, 3, nullptr), -2);
    // This call returns a count and not a status, so a missing object reads as an empty ring.
    EXPECT_EQ(vexo_uart_int_bufsize(nullptr), 0);
    vexo_uart_int_flush(nullptr);

    uart_dev_s bare{};
    EXPECT_EQ(vexo_uart_init(&bare), -2);  // no ops table
    EXPECT_EQ(vexo_uart_control(&bare, 3, nullptr), -2);

    // The slots are filled by position: init, receive a byte, send a byte, control, deinit. The
    // null third slot alone makes both init and write refuse the object.
    static const uart_intf_s no_write = {
        [](uart_dev_s *, uart_cfg_s *) { return 0; }, [](uart_dev_s *, u8 *) { return -1; }, nullptr,
        [](uart_dev_s *, u8, void *) { return 0; },   [](uart_dev_s *) { return 0; },
    };
    bare.ops = &no_write;
    EXPECT_EQ(vexo_uart_init(&bare), -2);
    EXPECT_EQ(vexo_uart_write(&bare, reinterpret_cast<const u8 *>("a"), 1), -2);

    // Interrupt receive needs the control slot.
    static const uart_intf_s no_control = {
        [](uart_dev_s *, uart_cfg_s *) { return 0; },
        [](uart_dev_s *, u8 *) { return -1; },
        [](uart_dev_s *, u8) { return 0; },
        nullptr,
        [](uart_dev_s *) { return 0; },
    };
    bare.ops = &no_control;
    bare.cfg.flags = UART_FLAG_INT_RX;
    bare.cfg.ring_size = 16;
    EXPECT_EQ(vexo_uart_init(&bare), -2);
    EXPECT_EQ(vexo_uart_control(&bare, 3, nullptr), -2);

    FakeUart uart(7);
    EXPECT_EQ(vexo_uart_write(uart.dev(), nullptr, 3), -2);
    EXPECT_EQ(vexo_uart_read(uart.dev(), nullptr, 3), -2);
    // Interrupt receive configured but never initialised: no ring to read.
    uart.dev()->cfg.flags = UART_FLAG_INT_RX;
    u8 byte = 0;
    // The ring is made by init, so with the interrupt flag set and no ring the read is refused and
    // does not fall back to polling.
    EXPECT_EQ(vexo_uart_read(uart.dev(), &byte, 1), -2);
}

TEST_F(Uart, PolledModeUsesTheDriverSlotsDirectly)
{
    FakeUart uart(7);
    uart.dev()->cfg.flags = 0;
    ASSERT_EQ(vexo_uart_init(uart.dev()), 0);
    // The multi-byte question, the handler and the enable belong to interrupt receive, so polled
    // init sends no commands.
    EXPECT_TRUE(uart.control_cmds().empty());
    EXPECT_EQ(uart.dev()->ring, nullptr);

    const u8 out[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(vexo_uart_write(uart.dev(), out, 5), 5);
    // The fake now accepts only two more bytes. The write stops there and returns the number sent,
    // which is how a caller learns of a short write.
    uart.write_budget = 2;
    EXPECT_EQ(vexo_uart_write(uart.dev(), out, 5), 2);
    EXPECT_EQ(uart.sent(), "hellohe");

    uart.inject("abc");  // no interrupt in polled mode: the FIFO holds them
    EXPECT_EQ(read_string(uart.dev(), 10), "abc");
    // A polled read does not wait: it returns what the FIFO holds, even if that is nothing.
    EXPECT_EQ(read_string(uart.dev(), 10), "");
    EXPECT_EQ(vexo_uart_deinit(uart.dev()), 0);
}

TEST_F(Uart, InitFailuresReportAndLeaveNothingBehindAfterDeinit)
{
    FakeUart refused(7);
    refused.init_result = 7;
    refused.dev()->cfg.flags = UART_FLAG_INT_RX;
    refused.dev()->cfg.ring_size = 16;
    // The driver's own init result is handed back unchanged, and the ring is not allocated until
    // that init has succeeded.
    EXPECT_EQ(vexo_uart_init(refused.dev()), 7);
    EXPECT_EQ(refused.dev()->ring, nullptr);
    EXPECT_TRUE(refused.control_cmds().empty());

    // Fails the handler install (5) and then the enable (3). Both come after the ring is
    // allocated, so a caller must deinit even though init returned an error.
    for (i32 failing : {5, 3}) {
        FakeUart uart(7);
        uart.failing_control = failing;
        uart.dev()->cfg.flags = UART_FLAG_INT_RX;
        uart.dev()->cfg.ring_size = 16;
        EXPECT_EQ(vexo_uart_init(uart.dev()), -1) << failing;
        EXPECT_NE(uart.dev()->ring, nullptr);
        EXPECT_EQ(vexo_uart_deinit(uart.dev()), 0);  // frees the ring: no leak report
        EXPECT_EQ(uart.dev()->ring, nullptr);
    }

    // A driver that does not answer the multi-byte question still works.
    FakeUart quiet(7);
    quiet.failing_control = 7;
    init_int(quiet, 16, UART_FLAG_NONBLOCK);
    quiet.inject("ok");
    EXPECT_EQ(read_string(quiet.dev(), 4), "ok");
    vexo_uart_deinit(quiet.dev());
}

// A semaphore table whose creation fails.
i32 failing_sem_create(sem_handle *, u32, u32)
{
    // A distinctive value: vexo_uart_init below answers -1, so the semaphore's error code is not
    // passed through.
    return -270;
}

TEST_F(Uart, SemaphoreFailureLeavesInterruptsOff)
{
    auto *linux_sem = static_cast<os_semaphore_intf_s *>(vexo_os_adapter_get_intf(INTF_SEMAPHORE));
    ASSERT_NE(linux_sem, nullptr);
    // Works on a copy in which only creation is replaced, so the remaining semaphore functions
    // keep working.
    os_semaphore_intf_s failing = *linux_sem;
    failing.create_init = failing_sem_create;
    vexo_os_adapt_reg_intf(INTF_SEMAPHORE, &failing);
    vexo_os_semaphore_intf_init();

    FakeUart uart(7);
    uart.dev()->cfg.flags = UART_FLAG_INT_RX;
    uart.dev()->cfg.ring_size = 16;
    EXPECT_EQ(vexo_uart_init(uart.dev()), -1);
    EXPECT_FALSE(uart.irq_enabled());
    EXPECT_EQ(vexo_uart_deinit(uart.dev()), 0);

    // Done before the local table goes out of scope, and needed by every later test that uses
    // semaphores.
    vexo_os_intf_init();  // the Linux tables again
}

// The port-indexed API. Ports 0 and 1 have registered fakes; port 2 never
// gets an object in this process.
FakeUart &port_uart(u8 port)
{
    // Both fakes are built and registered on the first call for either port. They are static, so
    // the registered objects stay valid until the process ends. Only ports 0 and 1 may be passed,
    // as the array has two entries.
    static FakeUart *uarts[2] = {nullptr, nullptr};
    if (uarts[port] == nullptr) {
        static FakeUart port0(0);
        static FakeUart port1(1);
        uarts[0] = &port0;
        uarts[1] = &port1;
        port0.register_driver();
        port1.register_driver();
    }
    return *uarts[port];
}

class UartPort : public Uart
{
   protected:
    void SetUp() override
    {
        Uart::SetUp();
        // Called for its side effect: the port functions find the UARTs through their
        // registration.
        port_uart(0);
    }
    void TearDown() override
    {
        // The fakes outlive each test, so every port is closed here to keep its state from the
        // next one. Port 2 has no object, and freeing it does no harm.
        for (u32 port = 0; port < 3; ++port) {
            vx_uart_free(port);
        }
        port_uart(0).clear_sent();
    }
};

TEST_F(UartPort, OpenWritesTheConfigurationAndRoundTrips)
{
    FakeUart &uart = port_uart(0);
    ASSERT_EQ(vx_uart_init(0, 9600, 3, 2, 1, 128, false), 0);
    const uart_cfg_s &cfg = uart.dev()->cfg;
    EXPECT_EQ(cfg.baud, 9600u);
    // The width argument is a code and not a bit count: 3 selects 8 data bits here, and 0 selects
    // 5 in the non-blocking test.
    EXPECT_EQ(cfg.data_bits, 8u);
    EXPECT_EQ(cfg.parity, 2u);
    EXPECT_EQ(cfg.stop_bits, 1u);
    EXPECT_EQ(cfg.ring_size, 128);
    EXPECT_EQ(cfg.flags, 0x0001);

    const u8 out[] = {'o', 'k'};
    EXPECT_EQ(vx_uart_send_data(0, out, 2), 2);
    EXPECT_EQ(uart.sent(), "ok");
    uart.inject("in");
    u8 buf[8] = {};
    EXPECT_EQ(vx_uart_read_data(0, buf, sizeof(buf)), 2);
    EXPECT_EQ(buf[0], 'i');

    // The fake is shared by all port tests, so its counter may not start at zero and only the
    // increase is checked.
    const i32 deinits = uart.deinit_calls();
    EXPECT_EQ(vx_uart_free(0), 0);
    EXPECT_EQ(uart.deinit_calls(), deinits + 1);
    // After the free, reading reports an error while sending reports zero bytes sent.
    EXPECT_EQ(vx_uart_read_data(0, buf, sizeof(buf)), -1);
    EXPECT_EQ(vx_uart_send_data(0, out, 2), 0);
}

TEST_F(UartPort, NonBlockingPortReturnsAtOnce)
{
    ASSERT_EQ(vx_uart_init(1, 115200, 0, 0, 1, 64, true), 0);
    // Compared with the 0x0001 of a blocking port, the last argument adds bit 0x0010.
    EXPECT_EQ(port_uart(1).dev()->cfg.flags, 0x0011);
    EXPECT_EQ(port_uart(1).dev()->cfg.data_bits, 5u);
    u8 buf[4];
    EXPECT_EQ(vx_uart_read_data(1, buf, sizeof(buf)), 0);
}

TEST_F(UartPort, BadAndMissingPorts)
{
    u8 buf[4];
    EXPECT_EQ(vx_uart_init(3, 9600, 3, 0, 1, 64, false), -2);
    // Port 2 is in range but has no object and gives -1; port 3 is out of range and gives -2.
    // Sending returns 0 in both cases, so its result does not tell them apart.
    EXPECT_EQ(vx_uart_init(2, 9600, 3, 0, 1, 64, false), -1);
    EXPECT_EQ(vx_uart_read_data(2, buf, sizeof(buf)), -1);
    EXPECT_EQ(vx_uart_send_data(2, buf, sizeof(buf)), 0);
    EXPECT_EQ(vx_uart_read_data(3, buf, sizeof(buf)), -2);
    EXPECT_EQ(vx_uart_send_data(3, buf, sizeof(buf)), 0);
    EXPECT_EQ(vx_uart_free(3), -2);
    EXPECT_EQ(vx_uart_free(2), 0);
}

TEST_F(UartPort, RingSizeIsTruncatedTo16BitsAndThenChecked)
{
    // 65536 and 65537 become 0 and 1: no usable ring.
    EXPECT_EQ(vx_uart_init(0, 9600, 3, 0, 1, 65536, false), -2);
    EXPECT_EQ(vx_uart_init(0, 9600, 3, 0, 1, 65537, false), -2);
    EXPECT_EQ(port_uart(0).dev()->ring, nullptr);
    // 65538 - 65536 = 2, the smallest size accepted, so the call succeeds with a ring far smaller
    // than the one requested.
    EXPECT_EQ(vx_uart_init(0, 9600, 3, 0, 1, 65538, true), 0);
    EXPECT_EQ(port_uart(0).dev()->cfg.ring_size, 2);
}

}  // namespace
