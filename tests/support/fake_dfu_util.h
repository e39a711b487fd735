#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace test_support {

// Sets up the stand-in dfu-util (tests/support/programs/fake_dfu_util.cpp,
// whose head lists its controls) through the environment, which every child
// process started meanwhile inherits, and reads back what it was run with.
// One at a time: the destructor clears every control.
class FakeDfuUtil {
public:
    FakeDfuUtil();
    ~FakeDfuUtil();
    FakeDfuUtil(const FakeDfuUtil&) = delete;
    FakeDfuUtil& operator=(const FakeDfuUtil&) = delete;

    static QString program();

    // set("END", "crash") sets FAKE_DFU_UTIL_END.
    void set(const char* control, const QByteArray& value);
    // The device memory that "-U" uploads from.
    void setOtpArea(const QByteArray& area);
    // Text printed as it stands by "-l".
    void setListing(const QByteArray& text);

    // The argument lists of the runs so far, in order.
    QList<QStringList> runs() const;
    // The same, with the OTP read's file ("-U" into quorvel_otp.bin in a
    // folder of the read's own directly under temp_dir) written "OTP file".
    QList<QStringList> runsWithOtpFile(const QString& temp_dir) const;
    // How many processes now running have text in their command line (a
    // reaped or zombie run has none). Counts nothing where processes cannot
    // be listed: check processesListed() first.
    static int runningWith(const QString& text);
    // Whether /proc lists the processes; where not, says on the test's output
    // that runs left behind are not checked.
    static bool processesListed();
    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

}  // namespace test_support
