#pragma once

#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace test_support {

// A resource folder of our own: config.ini, an image, pictures and fonts as
// a test needs them.
class Installation {
public:
    Installation();

    QString path() const { return dir_.path(); }
    QDir dir() const { return QDir(dir_.path()); }

    void writeConfig(const QByteArray& ini_text);
    void writeFile(const QString& name, const QByteArray& bytes);
    // Copies one file of the sample installation (resources/ of the build's bundle).
    void copySample(const QString& name);
    std::unique_ptr<QSettings> settings() const;

private:
    QTemporaryDir dir_;
};

}  // namespace test_support
