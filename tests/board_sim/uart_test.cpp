// USART1 of the sim: receive pacing, overrun, transmit timing and the TXE
// interrupt that drains a queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace.h"

namespace {

struct Received {
    uint8_t byte;
    sim::Tick at;
};

std::vector<Received> &received() {
    static std::vector<Received> bytes;
    return bytes;
}

void send(const char *text) {
    sim::uart_send(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

void serial_on(sim::IrqHandler handler) {
    usart1_init(115200);
    trace::channel(Irq::USART1, 1, 0, handler);
}

TEST(UartReceive, BytesArriveOneFrameApart) {
    serial_on([] {
        if (usart1_rx_ready()) received().push_back({usart1_read(), sim::now()});
    });
    usart1_rx_irq(true);
    send("G28\n");
    EXPECT_EQ(sim::uart_rx_backlog(), 4u);
    sim::wait_until(sim::MS);
    ASSERT_EQ(received().size(), 4u);
    const char *text = "G28\n";
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(received()[i].byte, text[i]);
        EXPECT_EQ(received()[i].at, (i + 1) * sim::UART_BYTE_TICKS);
    }
    EXPECT_EQ(sim::uart_rx_backlog(), 0u);
    EXPECT_EQ(sim::uart_overrun_count(), 0u);
}

// Sending more while bytes are still on the wire queues behind them; sending
// to an idle line starts a frame from now.
TEST(UartReceive, LaterSendsQueueBehindOrStartFromNow) {
    serial_on([] {
        if (usart1_rx_ready()) received().push_back({usart1_read(), sim::now()});
    });
    usart1_rx_irq(true);
    send("ab");
    sim::wait_until(sim::UART_BYTE_TICKS + 100);
    send("c");
    sim::wait_until(10 * sim::UART_BYTE_TICKS);
    send("d");
    sim::wait_until(20 * sim::UART_BYTE_TICKS);
    ASSERT_EQ(received().size(), 4u);
    EXPECT_EQ(received()[2].at, 3 * sim::UART_BYTE_TICKS);
    EXPECT_EQ(received()[3].at, 11 * sim::UART_BYTE_TICKS);
}

TEST(UartReceive, UnreadByteLosesTheNextOnes) {
    usart1_init(115200);
    send("xyz");
    sim::wait_until(3 * sim::UART_BYTE_TICKS);
    EXPECT_TRUE(usart1_rx_ready());
    EXPECT_EQ(usart1_read(), 'x');
    EXPECT_FALSE(usart1_rx_ready());
    EXPECT_EQ(sim::uart_overrun_count(), 2u);
}

TEST(UartReceive, BytesBeforeTheReceiverIsOnAreLost) {
    send("q");
    sim::wait_until(sim::UART_BYTE_TICKS);
    usart1_init(115200);
    EXPECT_FALSE(usart1_rx_ready());
    send("r");
    sim::wait_until(2 * sim::UART_BYTE_TICKS);
    ASSERT_TRUE(usart1_rx_ready());
    EXPECT_EQ(usart1_read(), 'r');
}

TEST(UartReceive, FrameTimeFollowsTheBaudRate) {
    usart1_init(9600);
    EXPECT_EQ(sim::uart_baud(), 9600u);
    send("k");
    sim::wait_until(74999);
    EXPECT_FALSE(usart1_rx_ready());
    sim::wait_until(75000);  // 10 bits at 9600 baud
    EXPECT_TRUE(usart1_rx_ready());
}

// ------------------------------------------------------------ transmit
void collect(uint8_t byte, void *) { received().push_back({byte, sim::now()}); }

TEST(UartTransmit, ByteReachesTheHostWhenItsFrameEnds) {
    usart1_init(115200);
    sim::uart_set_sink(collect, nullptr);
    usart1_write('A');
    EXPECT_TRUE(usart1_tx_empty());  // moved on to the shift register at once
    usart1_write('B');
    EXPECT_FALSE(usart1_tx_empty());  // waits in the data register
    sim::wait_until(sim::UART_BYTE_TICKS);
    EXPECT_TRUE(usart1_tx_empty());
    sim::wait_until(3 * sim::UART_BYTE_TICKS);
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0].byte, 'A');
    EXPECT_EQ(received()[0].at, sim::UART_BYTE_TICKS);
    EXPECT_EQ(received()[1].byte, 'B');
    EXPECT_EQ(received()[1].at, 2 * sim::UART_BYTE_TICKS);
    EXPECT_EQ(sim::uart_tx_overwrite_count(), 0u);
}

TEST(UartTransmit, WriteWhileFullReplacesTheWaitingByte) {
    usart1_init(115200);
    sim::uart_set_sink(collect, nullptr);
    usart1_write('1');
    usart1_write('2');
    usart1_write('3');
    sim::wait_until(5 * sim::UART_BYTE_TICKS);
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[1].byte, '3');
    EXPECT_EQ(sim::uart_tx_overwrite_count(), 1u);
}

// The console's way: a queue drained by the TXE interrupt, which switches
// itself off when the queue is empty. The line runs back to back.
const char *queue_text;
size_t queue_pos;

TEST(UartTransmit, TxeInterruptDrainsAQueueBackToBack) {
    serial_on([] {
        if (!usart1_tx_empty()) return;
        if (queue_text[queue_pos])
            usart1_write(static_cast<uint8_t>(queue_text[queue_pos++]));
        else
            usart1_tx_irq(false);
    });
    sim::uart_set_sink(collect, nullptr);
    queue_text = "ok\r\n";
    queue_pos = 0;
    usart1_tx_irq(true);
    sim::wait_until(sim::MS);
    std::string text;
    for (size_t i = 0; i < received().size(); i++) {
        text.push_back(static_cast<char>(received()[i].byte));
        EXPECT_EQ(received()[i].at, (i + 1) * sim::UART_BYTE_TICKS);
    }
    EXPECT_EQ(text, "ok\r\n");
    EXPECT_FALSE(sim::irq_pending(Irq::USART1));
}

// The line is level-sensitive: a handler that leaves RXNE set runs again.
TEST(UartInterrupt, HandlerRunsAgainWhileRxneStaysSet) {
    static int runs;
    serial_on([] {
        if (++runs == 3) usart1_read();
    });
    usart1_rx_irq(true);
    send("z");
    sim::wait_until(2 * sim::UART_BYTE_TICKS);
    EXPECT_EQ(runs, 3);
}

}  // namespace
