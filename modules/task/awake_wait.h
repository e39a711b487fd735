#pragma once

#include <QThread>

namespace task {

// Waiting awake for another thread only pays when that thread has a processor
// of its own; on a single one the wait only keeps it from running.
inline bool awakeWaitsPay()
{
    static const bool pay = QThread::idealThreadCount() > 1;
    return pay;
}

}  // namespace task
