#pragma once

#include <QList>
#include <QString>
#include <QSysInfo>

#include <chrono>
#include <cstdint>
#include <functional>

// One serial port as the system lists it; an id that the port does not report
// is marked absent.
struct SerialPortEntry {
    QString port_name;
    bool has_vendor_id = false;
    std::uint16_t vendor_id = 0;
    bool has_product_id = false;
    std::uint16_t product_id = 0;
};

// The system's serial ports, in the order it lists them.
QList<SerialPortEntry> availableSerialPorts();

// What device detection reaches outside the program through; tests put their
// own in place.
struct DetectionSeams {
    std::function<QList<SerialPortEntry>()> list_ports = availableSerialPorts;
    // Decides the port filter: on "macos" only the call-out ("cu.") ports.
    QString product_type = QSysInfo::productType();
    // Between polls while nothing was offered, and after a serial offer.
    std::chrono::milliseconds retry_delay{2000};
    std::chrono::milliseconds offered_delay{4000};
    // How long dfu-util's device listing may take.
    std::chrono::milliseconds listing_limit{30000};
};
