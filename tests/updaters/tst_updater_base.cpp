/*
 * Pins down the order of steps that FirmwareUpdaterBase gives its back-ends, with no device
 * involved. ScriptedUpdater overrides the operations to note each call and return a preset answer,
 * and its slots hand over to the base's connectToDevice, disconnectDevice and startUpdate with a
 * chosen Release and Finish policy. Each test presets the answers, calls one slot, and compares
 * both the calls made and the signals sent. All of it runs in one thread, so everything has
 * happened when the slot returns.
 */
#include <QSignalSpy>
#include <QTest>

#include "firmware_updater_base.h"

// A back-end whose operations answer as scripted and record what was called.
class ScriptedUpdater : public FirmwareUpdaterBase {
    Q_OBJECT
public:
    // The two policies are what sets a serial back-end apart from a USB one here: Release decides
    // whether disconnect() is called, Finish whether the slot itself resets the device and reports
    // the end.
    ScriptedUpdater(Release release, Finish finish) : FirmwareUpdaterBase(nullptr), release_(release), finish_(finish) {}

    bool connectResult = true;
    bool verifyResult = true;
    bool uploadResult = true;
    // The calls in the order they were made. A step that was left out shows here as well as one
    // too many.
    QStringList calls;

    bool connect(const QString& port) override { calls << "connect:" + port; return connectResult; }
    void disconnect() override { calls << "disconnect"; }
    bool upload(const QString& path, std::function<void(int)> progress) override
    {
        calls << "upload:" + path;
        // One fixed step, called before upload returns. The base has to turn it into
        // ProgressUpdate(50).
        progress(50);
        return uploadResult;
    }
    void reset() override { calls << "reset"; }
    // The ids are ignored; verifyResult alone decides.
    bool verifyDeviceId(const QList<uchar>&) override { calls << "verify"; return verifyResult; }

    void onStartUpdate() override { startUpdate(finish_); }
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify) override
    {
        connectToDevice(port_name, device_ids, verify, release_);
    }
    void onDisconnectDevice() override { disconnectDevice(release_); }

    // Reaches the path inherited from the base, which startUpdate hands to upload.
    void setPath(const QString& p) { firmware_path_ = p; }

private:
    Release release_;
    Finish finish_;
};

class TestUpdaterBase : public QObject {
    Q_OBJECT
private slots:
    void connectOutcomes_data()
    {
        QTest::addColumn<bool>("serialWay");
        QTest::addColumn<bool>("connectOk");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<bool>("verifyOk");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("calls");
        const QStringList c{"connect:p"};
        // A failed connect ends the matter: no model check, and no disconnect of something that
        // never opened.
        QTest::newRow("serial connect fails") << true << false << true << true << int(Disconnected) << c;
        // verifyOk is false on purpose. The status is still Connected, so the answer was never
        // asked for.
        QTest::newRow("serial no verify") << true << true << false << false << int(Connected) << c;
        QTest::newRow("serial accepted") << true << true << true << true << int(Connected) << (c + QStringList{"verify"});
        // A refused serial device is disconnected again, which frees its port. The USB row below
        // has the same refusal and the same status but no such call.
        QTest::newRow("serial refused") << true << true << true << false << int(ConnectionError)
                                        << (c + QStringList{"verify", "disconnect"});
        QTest::newRow("usb refused") << false << true << true << false << int(ConnectionError)
                                     << (c + QStringList{"verify"});
    }
    void connectOutcomes()
    {
        QFETCH(bool, serialWay);
        QFETCH(bool, connectOk);
        QFETCH(bool, verify);
        QFETCH(bool, verifyOk);
        QFETCH(int, status);
        QFETCH(QStringList, calls);
        ScriptedUpdater u(serialWay ? ScriptedUpdater::Release::OnRefusalAndDisconnect : ScriptedUpdater::Release::Never,
                          ScriptedUpdater::Finish::InSlot);
        u.connectResult = connectOk;
        u.verifyResult = verifyOk;
        QSignalSpy spy(&u, &FirmwareUpdaterBase::UpdateConnectionStatus);
        u.onConnectToDevice("p", {7}, verify);
        // Exactly one status for each connect; a refusal must not add a Disconnected from its own
        // clean-up.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<ConnectionStatus>(), ConnectionStatus(status));
        QCOMPARE(u.calls, calls);
    }

    void disconnectAlwaysReportsDisconnected()
    {
        ScriptedUpdater serial(ScriptedUpdater::Release::OnRefusalAndDisconnect, ScriptedUpdater::Finish::InSlot);
        ScriptedUpdater usb(ScriptedUpdater::Release::Never, ScriptedUpdater::Finish::Elsewhere);
        for (ScriptedUpdater* u : {&serial, &usb}) {
            // A new spy in each round, so the count of 1 holds for one back-end and not for both
            // together.
            QSignalSpy spy(u, &FirmwareUpdaterBase::UpdateConnectionStatus);
            u->onDisconnectDevice();
            QCOMPARE(spy.count(), 1);
            QCOMPARE(spy.at(0).at(0).value<ConnectionStatus>(), Disconnected);
        }
        QCOMPARE(serial.calls, QStringList{"disconnect"});
        // With Release::Never the status is sent although disconnect() was not called.
        QCOMPARE(usb.calls, QStringList{});
    }

    void updateSequence_data()
    {
        QTest::addColumn<bool>("finishInSlot");
        QTest::addColumn<bool>("uploadOk");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QList<bool>>("finished");
        // reset follows only a successful upload. After a failed one the device is left as it is
        // and the end is reported as false.
        QTest::newRow("serial ok") << true << true << QStringList{"upload:fw.bin", "reset"} << QList<bool>{true};
        QTest::newRow("serial failed") << true << false << QStringList{"upload:fw.bin"} << QList<bool>{false};
        // With Finish::Elsewhere the slot neither resets nor reports an end, even though upload
        // returned true; the back-end must send UpdateFinished itself.
        QTest::newRow("usb") << false << true << QStringList{"upload:fw.bin"} << QList<bool>{};
    }
    void updateSequence()
    {
        QFETCH(bool, finishInSlot);
        QFETCH(bool, uploadOk);
        QFETCH(QStringList, calls);
        QFETCH(QList<bool>, finished);
        ScriptedUpdater u(ScriptedUpdater::Release::Never,
                          finishInSlot ? ScriptedUpdater::Finish::InSlot : ScriptedUpdater::Finish::Elsewhere);
        u.setPath("fw.bin");
        u.uploadResult = uploadOk;
        QStringList order;
        QObject::connect(&u, &FirmwareUpdaterBase::UpdateStarted, [&] { order << "started"; });
        QObject::connect(&u, &FirmwareUpdaterBase::ProgressUpdate, [&](int p) { order << QString::number(p); });
        // A list and not a bool, so "no end reported" (empty) differs from "ended in failure" (one
        // false).
        QList<bool> got;
        QObject::connect(&u, &FirmwareUpdaterBase::UpdateFinished, [&](bool ok) { got << ok; order << "finished"; });
        u.onStartUpdate();
        QCOMPARE(u.calls, calls);
        QCOMPARE(got, finished);
        // Only the first two entries are compared, as they are the same in each row. What follows
        // depends on the Finish policy and is covered by got.
        QCOMPARE(order.mid(0, 2), (QStringList{"started", "50"}));
    }
};

QTEST_GUILESS_MAIN(TestUpdaterBase)
#include "tst_updater_base.moc"
