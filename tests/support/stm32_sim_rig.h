#pragma once

#include <QRegularExpression>
#include <QStringList>

#include <mutex>

#include "dispatcher/dispatcher.h"
#include "stm32_bootloader_sim.h"
#include "stm32_sim_uart_driver.h"
#include "stm32_updater/stm32_uart_updater.h"

namespace test_support {

// The USART client talking to a simulated bootloader in process. The line
// callbacks write what they were called with into `lines` ("reset 1",
// "boot 0", "before", "after").
struct Stm32SimRig {
    explicit Stm32SimRig(const Stm32BootloaderConfig& config = {}, bool mass_erase = false,
                         unsigned char mcu_id = 1)
        : sim(config),
          driver(sim),
          updater([this](bool on) { lines << QStringLiteral("reset %1").arg(int(on)); },
                  [this](bool on) { lines << QStringLiteral("boot %1").arg(int(on)); }, driver, dispatcher,
                  update_mutex, mcu_id, mass_erase, [this] { lines << QStringLiteral("before"); },
                  [this] { lines << QStringLiteral("after"); })
    {
    }

    QStringList lines;
    Stm32BootloaderSim sim;
    Stm32SimUartDriver driver;
    dispatcher::Dispatcher dispatcher{{}, 1};  // as the UART back-end builds it
    std::mutex update_mutex;
    stm32_updater::Stm32UartUpdater updater;
};

// The client prints a failure as a line feed, then
// "stm32_uart_updater.cpp:<line> <message>".
inline bool isStm32FailureText(const QByteArray& printed, const QString& message)
{
    const QRegularExpression pattern("^\\nstm32_uart_updater\\.cpp:\\d+ " + QRegularExpression::escape(message) + "$");
    return pattern.match(QString::fromUtf8(printed)).hasMatch();
}

}  // namespace test_support
