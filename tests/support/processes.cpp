/*
 * Counts processes by searching their environments in /proc.
 */
#include "processes.h"

#include <QDir>
#include <QFile>

namespace test_support {

int processesWithEnvironment(const QByteArray& entry)
{
    int found = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile environ(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
        // Names such as "self" convert to 0 and are skipped. Entries must match whole: "A=1" does
        // not find "A=12".
        if (pid.toInt() > 0 && environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry))
            ++found;
    }
    return found;
}

}  // namespace test_support
