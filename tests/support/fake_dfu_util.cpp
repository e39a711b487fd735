/*
 * Controls a fake dfu-util through environment variables and reads its log back as argument lists.
 * Larger inputs, such as the OTP bytes and the listing, go into files in a temporary folder, and
 * the variable carries the path. The environment belongs to the whole process, so controls must be
 * set before the run they are meant for.
 */
#include "fake_dfu_util.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include "support_paths.h"

namespace test_support {

namespace {

constexpr char kPrefix[] = "FAKE_DFU_UTIL_";

void clearControls()
{
    // The names are a copy, so unsetting variables does not disturb the loop. Controls inherited
    // from the calling shell go as well.
    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString& name : names) {
        if (name.startsWith(QLatin1String(kPrefix)))
            qunsetenv(name.toLocal8Bit().constData());
    }
}

// Works from left to right, so an escaped backslash followed by t gives a backslash and a t, not a
// tab. A lone backslash at the end is kept.
QString unescape(const QString& text)
{
    QString result;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        const QChar next = text[++i];
        result += next == QLatin1Char('t') ? QChar('\t') : next == QLatin1Char('n') ? QChar('\n') : next;
    }
    return result;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

}  // namespace

FakeDfuUtil::FakeDfuUtil()
{
    clearControls();
    set("LOG", QFile::encodeName(dir_.filePath(QStringLiteral("runs.log"))));
}

FakeDfuUtil::~FakeDfuUtil() { clearControls(); }

QString FakeDfuUtil::program() { return supportProgram(QStringLiteral("fake_dfu_util")); }

void FakeDfuUtil::set(const char* control, const QByteArray& value)
{
    qputenv((QByteArray(kPrefix) + control).constData(), value);
}

void FakeDfuUtil::setOtpArea(const QByteArray& area)
{
    const QString path = dir_.filePath(QStringLiteral("otp.bin"));
    writeFile(path, area);
    set("OTP", QFile::encodeName(path));
}

void FakeDfuUtil::setListing(const QByteArray& text)
{
    const QString path = dir_.filePath(QStringLiteral("listing.txt"));
    writeFile(path, text);
    set("LISTING", QFile::encodeName(path));
}

QList<QStringList> FakeDfuUtil::runs() const
{
    QFile file(dir_.filePath(QStringLiteral("runs.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> result;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        QStringList arguments;
        // Splitting comes before unescaping: at this point a real tab can only be a separator, as
        // one inside an argument is still escaped.
        for (const QString& argument : QString::fromUtf8(line).split(QLatin1Char('\t')))
            arguments << unescape(argument);
        result << arguments;
    }
    return result;
}

QList<QStringList> FakeDfuUtil::runsWithOtpFile(const QString& temp_dir) const
{
    QList<QStringList> result = runs();
    for (QStringList& run : result) {
        // Without "-U" this is 0, which the check below rules out. With "-U" as the last argument,
        // value() gives an empty string, whose file name does not match, so run[at] is not reached
        // out of range.
        const qsizetype at = run.indexOf(QStringLiteral("-U")) + 1;
        const QFileInfo file(run.value(at));
        // The folder two levels up is compared as text, so temp_dir must be spelled as in the
        // argument, with no slash at its end.
        if (at > 0 && file.fileName() == QLatin1String("quorvel_otp.bin") &&
            QFileInfo(file.path()).path() == temp_dir)
            run[at] = QStringLiteral("OTP file");
    }
    return result;
}

bool FakeDfuUtil::processesListed()
{
    QFile self(QStringLiteral("/proc/self/cmdline"));
    if (self.open(QIODevice::ReadOnly) && !self.readAll().isEmpty())
        return true;
    qInfo("No process list in /proc here: stand-in runs left behind are not checked.");
    return false;
}

int FakeDfuUtil::runningWith(const QString& text)
{
    const QByteArray wanted = QFile::encodeName(text);
    int count = 0;
    // The pattern keeps the folders named by process numbers.
    QDirIterator procs(QStringLiteral("/proc"), {QStringLiteral("[0-9]*")}, QDir::Dirs);
    while (procs.hasNext()) {
        QFile cmdline(procs.next() + QStringLiteral("/cmdline"));
        // Arguments are separated by zero bytes here, so the text must lie within one argument. A
        // process that ended since the listing cannot be read and is not counted.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(wanted))
            ++count;
    }
    return count;
}

}  // namespace test_support
