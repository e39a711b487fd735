#pragma once

#include <QByteArray>

namespace test_support {

// Processes still alive whose environment holds `entry` ("NAME=value"), such
// as the children of a test that set it.
int processesWithEnvironment(const QByteArray& entry);

}  // namespace test_support
