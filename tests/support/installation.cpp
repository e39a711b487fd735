/*
 * Fills a temporary resource folder with files written by a test or copied from the sample bundle,
 * and opens its config.ini.
 */
#include "installation.h"

#include <QFile>

#include "support_paths.h"

namespace test_support {

Installation::Installation() = default;

void Installation::writeConfig(const QByteArray& ini_text)
{
    writeFile(QStringLiteral("config.ini"), ini_text);
}

void Installation::writeFile(const QString& name, const QByteArray& bytes)
{
    QFile file(dir().filePath(name));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

void Installation::copySample(const QString& name)
{
    // QFile::copy does not overwrite, so a file of this name that is already there stays.
    QFile::copy(bundleDir() + QStringLiteral("/Contents/Resources/") + name, dir().filePath(name));
}

std::unique_ptr<QSettings> Installation::settings() const
{
    return std::make_unique<QSettings>(dir().filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
}

}  // namespace test_support
