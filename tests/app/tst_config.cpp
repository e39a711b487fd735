/*
 * Checks how the text of the ini file becomes the values the program runs on: the interface,
 * addresses, numbers, paths, products, device ids, the window title and the back end. Each test
 * writes its text into an installation, opens it as QSettings and hands the settings, or one value
 * from them, to a function in `config`. Most tests take their rows from the function of the same
 * name ending in `_data`. The rows also fix what malformed or absent values give: a zero, a
 * default or an empty result, not an error.
 */
#include <QTest>

#include "config.h"
#include "installation.h"
#include "mcuboot_serial_updater.h"
#include "uart_firmware_updater.h"
#include "usb_firmware_updater.h"

using test_support::Installation;

// Lets QVariant hold a UsbId, which the QList<UsbId> test column needs.
Q_DECLARE_METATYPE(UsbId)

namespace {

// The text is written before the settings are opened, so they read this text and not that of an
// earlier call. A caller may use the result within one expression, as the temporary lives until
// that expression ends. For more than one read it has to be kept in a variable.
std::unique_ptr<QSettings> settingsFor(Installation& inst, const QByteArray& ini)
{
    inst.writeConfig(ini);
    return inst.settings();
}

}  // namespace

class TestConfig : public QObject {
    Q_OBJECT

private slots:
    // The match is exact and case-sensitive, and whatever else is given falls back to UART.
    // "usb,x" does so because QSettings reads an unquoted comma as a list, not as one text.
    void interfaceChoice_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("type");
        QTest::newRow("usb") << QByteArray("interface=usb\n") << int(kUsb);
        QTest::newRow("mcuboot") << QByteArray("interface=mcuboot_serial\n") << int(kMcubootSerial);
        QTest::newRow("upper case") << QByteArray("interface=USB\n") << int(kUart);
        QTest::newRow("list") << QByteArray("interface=usb,x\n") << int(kUart);
        QTest::newRow("absent") << QByteArray("") << int(kUart);
        QTest::newRow("uart") << QByteArray("interface=uart\n") << int(kUart);
    }
    void interfaceChoice()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, type);
        Installation inst;
        QCOMPARE(int(config::interfaceType(*settingsFor(inst, ini))), type);
    }

    // The prefix chooses the base, as in C: 0x for hex, a leading 0 for octal, otherwise decimal.
    // A value that cannot be read gives 0, so a result of 0 does not tell a bad entry from an
    // absent one or a real zero.
    void addresses_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<quint32>("value");
        QTest::newRow("hex") << QByteArray("a=0x08000000") << quint32(134217728);
        QTest::newRow("decimal") << QByteArray("a=134217728") << quint32(134217728);
        QTest::newRow("octal") << QByteArray("a=010") << quint32(8);
        // The leading 0 makes this octal, where 8 is no digit. An address written without its 0x
        // thus becomes 0 and not 8000000.
        QTest::newRow("bad octal") << QByteArray("a=08000000") << quint32(0);
        // 4294967296 is 2^32, one more than 32 bits hold. It gives 0 as a failed conversion, not
        // as the largest value.
        QTest::newRow("overflow") << QByteArray("a=4294967296") << quint32(0);
        QTest::newRow("largest") << QByteArray("a=0xFFFFFFFF") << quint32(0xFFFFFFFF);
        QTest::newRow("text") << QByteArray("a=abc") << quint32(0);
        QTest::newRow("absent") << QByteArray("") << quint32(0);
    }
    void addresses()
    {
        QFETCH(QByteArray, ini);
        QFETCH(quint32, value);
        Installation inst;
        QCOMPARE(config::address(settingsFor(inst, ini)->value("a")), value);
    }

    // These numbers are decimal only, unlike the addresses: 0x400 gives 0, not 1024. The baud
    // rate's default of 921600 stands in for an absent key alone, while a key with unreadable text
    // such as "fast" gives 0.
    void numbers_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<qulonglong>("otpSize");
        QTest::addColumn<quint32>("baud");
        QTest::newRow("decimal") << QByteArray("otp_size=1024\nmcuboot_baud=115200") << qulonglong(1024) << quint32(115200);
        QTest::newRow("hex is not decimal") << QByteArray("otp_size=0x400\nmcuboot_baud=fast") << qulonglong(0) << quint32(0);
        QTest::newRow("absent") << QByteArray("") << qulonglong(0) << quint32(921600);
    }
    void numbers()
    {
        QFETCH(QByteArray, ini);
        QFETCH(qulonglong, otpSize);
        QFETCH(quint32, baud);
        Installation inst;
        auto settings = settingsFor(inst, ini);
        QCOMPARE(qulonglong(config::otpSize(settings->value("otp_size"))), otpSize);
        QCOMPARE(config::mcubootBaud(*settings), baud);
    }

    // A relative name is joined to the installation directory and an absolute one is kept. With no
    // name the result is the directory itself, so a path that is not empty does not mean that a
    // file was configured.
    void firmwarePath()
    {
        Installation inst;
        QCOMPARE(config::firmwarePath(inst.dir(), *settingsFor(inst, "firmware_filename=fw.bin")),
                 inst.path() + "/fw.bin");
        QCOMPARE(config::firmwarePath(inst.dir(), *settingsFor(inst, "firmware_filename=/opt/fw.bin")),
                 QString("/opt/fw.bin"));
        QCOMPARE(config::firmwarePath(inst.dir(), *settingsFor(inst, "")), inst.path());
    }

    // An entry is name:vendor:product with both ids in hex. Entries are keyed by name, so a
    // repeated name keeps its last ids and the order is that of the names, not of the file.
    void products_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<UsbId>>("ids");
        QTest::newRow("one") << QByteArray("product_list=A:10c4:ea60") << QStringList{"A"}
                             << QList<UsbId>{{0x10C4, 0xEA60}};
        QTest::newRow("later replaces") << QByteArray("product_list=A:10c4:ea60,A:0483:df11") << QStringList{"A"}
                                        << QList<UsbId>{{0x0483, 0xDF11}};
        // 0x12345 does not fit into 16 bits, and its low half 0x2345 is kept.
        QTest::newRow("low 16 bits") << QByteArray("product_list=B:12345:1") << QStringList{"B"}
                                     << QList<UsbId>{{0x2345, 0x0001}};
        QTest::newRow("not hex") << QByteArray("product_list=C:xyz:1") << QStringList{"C"}
                                 << QList<UsbId>{{0, 1}};
        QTest::newRow("fourth field") << QByteArray("product_list=D:10c4:ea60:x") << QStringList{"D"}
                                      << QList<UsbId>{{0x10C4, 0xEA60}};
        QTest::newRow("ordered by name") << QByteArray("product_list=Z:1:2, M:3:4") << QStringList{"M", "Z"}
                                         << QList<UsbId>{{3, 4}, {1, 2}};
        // An entry with fewer than three fields is dropped whole, while a field beyond the third
        // is ignored.
        QTest::newRow("too few fields") << QByteArray("product_list=E:10c4, F") << QStringList{}
                                        << QList<UsbId>{};
        QTest::newRow("absent") << QByteArray("") << QStringList{} << QList<UsbId>{};
    }
    void products()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, names);
        QFETCH(QList<UsbId>, ids);
        Installation inst;
        const auto map = config::products(settingsFor(inst, ini)->value("product_list"));
        // Keys and values come in the same order, so the two comparisons together also check which
        // ids belong to which name.
        QCOMPARE(map.keys(), names);
        QCOMPARE(map.values(), ids);
    }

    // Order and duplicates are kept, and each number is cut to its low 8 bits: 300 is 256 + 44 and
    // gives 44, -1 gives 255. A single value, which QSettings gives as a text and not as a list,
    // still makes a list of one.
    void deviceIds_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QList<uint8_t>>("ids");
        QTest::newRow("one") << QByteArray("device_id_list=7") << QList<uint8_t>{7};
        QTest::newRow("list keeps duplicates") << QByteArray("device_id_list=7,12,7") << QList<uint8_t>{7, 12, 7};
        QTest::newRow("low 8 bits") << QByteArray("device_id_list=300") << QList<uint8_t>{44};
        QTest::newRow("negative") << QByteArray("device_id_list=-1") << QList<uint8_t>{255};
        QTest::newRow("hex is not decimal") << QByteArray("device_id_list=0x10") << QList<uint8_t>{0};
        QTest::newRow("absent") << QByteArray("") << QList<uint8_t>{};
    }
    void deviceIds()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QList<uint8_t>, ids);
        Installation inst;
        QCOMPARE(config::deviceIds(settingsFor(inst, ini)->value("device_id_list")), ids);
    }

    // An empty title counts as absent and gives the default, but one of blanks is kept. The quotes
    // matter there, as the ini format drops blanks around an unquoted value.
    void windowTitle()
    {
        Installation inst;
        QCOMPARE(config::windowTitle(*settingsFor(inst, "")), QString("Quorvel firmware updater"));
        QCOMPARE(config::windowTitle(*settingsFor(inst, "window_title=")), QString("Quorvel firmware updater"));
        QCOMPARE(config::windowTitle(*settingsFor(inst, "window_title=\"   \"")), QString("   "));
        // An unquoted comma makes a list, which is no single text.
        QCOMPARE(config::windowTitle(*settingsFor(inst, "window_title=a, b")), QString("Quorvel firmware updater"));
        QCOMPARE(config::windowTitle(*settingsFor(inst, "window_title=\"a, b\"")), QString("a, b"));
    }

    void buildsTheConfiguredBackEnd()
    {
        Installation inst;
        const QByteArray inis[] = {"interface=usb", "interface=mcuboot_serial", "interface=other", ""};
        for (const QByteArray& ini : inis) {
            auto settings = settingsFor(inst, ini);
            const auto type = config::interfaceType(*settings);
            // The dfu-util path names nothing real: building a back end does not need the program
            // to exist.
            auto updater = config::createUpdater(type, *settings, inst.dir(), "/x/dfu-util");
            QVERIFY(updater);
            switch (type) {
            case kUsb: QVERIFY(qobject_cast<UsbFirmwareUpdater*>(updater.get())); break;
            case kMcubootSerial: QVERIFY(qobject_cast<McubootSerialUpdater*>(updater.get())); break;
            // Both the unknown name and the empty file must end here, at the UART back end.
            // qobject_cast gives null for an object of another class.
            default: QVERIFY(qobject_cast<UartFirmwareUpdater*>(updater.get())); break;
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
