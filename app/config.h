#pragma once

#include <QDir>
#include <QList>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

class FirmwareUpdaterBase;

enum targetInterfaceType : std::uint32_t {
    kUart = 1,
    kUsb = 2,
    kMcubootSerial = 3,
};

struct UsbId {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

// The conversions of config.ini's values. A value that does not convert gives
// 0 or the empty text, without a message.
namespace config {

inline constexpr std::uint32_t kDefaultMcubootBaud = 921600;
inline constexpr char kDefaultWindowTitle[] = "Quorvel firmware updater";

targetInterfaceType interfaceType(const QSettings& settings);
// Base 0: "0x" hexadecimal, a leading "0" octal, else decimal; overflow gives 0.
std::uint32_t address(const QVariant& value);
unsigned long otpSize(const QVariant& value);
std::uint32_t mcubootBaud(const QSettings& settings);
QString firmwarePath(const QDir& resources_dir, const QSettings& settings);
// A USB id written in hexadecimal, cut to its low 16 bits.
std::uint32_t hexId(const QString& text);
QMap<QString, UsbId> products(const QVariant& value);
QList<std::uint8_t> deviceIds(const QVariant& value);
QString windowTitle(const QSettings& settings);

// The back-end for the configured way, built with its settings.
std::unique_ptr<FirmwareUpdaterBase> createUpdater(targetInterfaceType type, const QSettings& settings,
                                                   const QDir& resources_dir,
                                                   const QString& dfu_util_path);

}  // namespace config
