#pragma once

#include <QList>
#include <QObject>

namespace test_support {

// A single-shot timer (QTimer::singleShot) of the calling thread that has not
// run yet. Lets a test see what a chain of such timers armed, with its delay
// and timer type, and run it at once instead of waiting.
struct PendingTimer {
    QObject* timer = nullptr;
    int id = 0;
    int interval_ms = 0;
    Qt::TimerType type = Qt::CoarseTimer;
};

QList<PendingTimer> pendingSingleShots();
// Runs the timer now, as its time had come; the timer is gone afterwards.
void fireNow(const PendingTimer& timer);
// Drops them all: a timer outlives the object it was armed for, so tests
// start from none.
void dropPendingSingleShots();
// Whether the timer calls receiver's slot, named as SLOT() names it.
bool callsSlot(const PendingTimer& timer, const QObject* receiver, const char* slot);

}  // namespace test_support
