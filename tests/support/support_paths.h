#pragma once

#include <QString>

// Where the build put the things that tests start or read.
namespace test_support {

inline QString sourceDir() { return QStringLiteral(QUORVEL_SOURCE_DIR); }
inline QString supportProgram(const QString& name)
{
    return QStringLiteral(QUORVEL_SUPPORT_BIN_DIR) + QLatin1Char('/') + name;
}
inline QString bundleDir() { return QStringLiteral(QUORVEL_BUNDLE_DIR); }
inline QString appExecutable() { return QStringLiteral(QUORVEL_APP_EXECUTABLE); }

}  // namespace test_support
