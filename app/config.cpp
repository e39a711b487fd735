/*
 * Turns the values of config.ini into the types the program works with and builds the matching
 * firmware back-end from them. The conversions keep no state; createUpdater combines several of
 * them once interfaceType has told its caller which back-end to ask for. Ids, addresses and sizes
 * follow different number rules, so the same text can give different values depending on the
 * function that reads it.
 */
#include "config.h"

#include <QMetaType>
#include <QStringList>

#include "mcuboot_serial_updater.h"
#include "uart_firmware_updater.h"
#include "usb_firmware_updater.h"

namespace config {

namespace {

// Only a single text can equal a way's name; the INI reader turns a value with
// a comma into a list, which names no way.
bool valueIs(const QSettings& settings, const char* key, QLatin1String text)
{
    const QVariant value = settings.value(QLatin1String(key));
    return value.typeId() == QMetaType::QString && value.toString() == text;
}

}  // namespace

// Text that is no hexadecimal number, or that needs more than 32 bits, gives 0. "12345" is read as
// 0x12345 and cut to 0x2345.
std::uint32_t hexId(const QString& text)
{
    return text.toUInt(nullptr, 16) & 0xFFFFu;
}

targetInterfaceType interfaceType(const QSettings& settings)
{
    if (valueIs(settings, "interface", QLatin1String("usb")))
        return kUsb;
    if (valueIs(settings, "interface", QLatin1String("mcuboot_serial")))
        return kMcubootSerial;
    // An absent, misspelt or differently cased name ends here too: "USB" selects the UART.
    return kUart;
}

std::uint32_t address(const QVariant& value)
{
    return value.toString().toUInt(nullptr, 0);
}

unsigned long otpSize(const QVariant& value)
{
    // Decimal only, unlike address(): "512" gives 512, while "0x200" does not convert and gives 0.
    return value.toUInt();
}

std::uint32_t mcubootBaud(const QSettings& settings)
{
    // The default replaces an absent key only; a value that is present but no number gives 0.
    return settings.value(QStringLiteral("mcuboot_baud"), kDefaultMcubootBaud).toUInt();
}

QString firmwarePath(const QDir& resources_dir, const QSettings& settings)
{
    // Without the key the name is empty and the result is the folder's own path; an absolute name
    // is returned unchanged.
    return resources_dir.filePath(settings.value(QStringLiteral("firmware_filename")).toString());
}

QMap<QString, UsbId> products(const QVariant& value)
{
    QMap<QString, UsbId> map;
    for (const QString& entry : value.toStringList()) {
        const QStringList fields = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        // An entry without both ids names no device; it is left out.
        if (fields.size() < 3)
            continue;
        // "A:1a2b:3c4d" maps A to 0x1A2B and 0x3C4D. Fields past the third are ignored, and a
        // repeated name replaces the earlier ids.
        map.insert(fields[0], UsbId{std::uint16_t(hexId(fields[1])), std::uint16_t(hexId(fields[2]))});
    }
    return map;
}

QList<std::uint8_t> deviceIds(const QVariant& value)
{
    QList<std::uint8_t> ids;
    // A lone number arrives as a text, not as a list. Both paths read decimal and keep the low 8
    // bits, so 300 becomes 44.
    if (value.typeId() == QMetaType::QString) {
        ids.append(std::uint8_t(value.toInt()));
        return ids;
    }
    for (const QVariant& element : value.toList())
        ids.append(std::uint8_t(element.toInt()));
    return ids;
}

QString windowTitle(const QSettings& settings)
{
    const QString title = settings.value(QStringLiteral("window_title")).toString();
    return title.isEmpty() ? QString::fromLatin1(kDefaultWindowTitle) : title;
}

std::unique_ptr<FirmwareUpdaterBase> createUpdater(targetInterfaceType type, const QSettings& settings,
                                                   const QDir& resources_dir,
                                                   const QString& dfu_util_path)
{
    const QString firmware = firmwarePath(resources_dir, settings);
    const auto value = [&](const char* key) { return settings.value(QLatin1String(key)); };
    const QString target_type = value("fw_target_type").toString();
    switch (type) {
    case kUsb:
        return std::make_unique<UsbFirmwareUpdater>(
            firmware, dfu_util_path, address(value("programming_address")), address(value("otp_address")),
            otpSize(value("otp_size")), target_type, nullptr);
    case kMcubootSerial:
        return std::make_unique<McubootSerialUpdater>(firmware, mcubootBaud(settings), false, target_type,
                                                      nullptr);
    case kUart:
    default:
        return std::make_unique<UartFirmwareUpdater>(
            firmware, address(value("start_address")), address(value("programming_address")),
            address(value("otp_address")), otpSize(value("otp_size")), address(value("boot_mode_address")),
            target_type, nullptr);
    }
}

}  // namespace config
