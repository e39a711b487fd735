#include "pending_timers.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimerEvent>

namespace test_support {

// Qt parents the object behind each QTimer::singleShot to the thread's event
// dispatcher and drops it once it has run.
QList<PendingTimer> pendingSingleShots()
{
    QList<PendingTimer> pending;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return pending;
    const QObjectList children = dispatcher->children();
    for (QObject* child : children) {
        if (qstrcmp(child->metaObject()->className(), "QSingleShotTimer") != 0)
            continue;
        for (const QAbstractEventDispatcher::TimerInfo& info : dispatcher->registeredTimers(child))
            pending.append(PendingTimer{child, info.timerId, info.interval, info.timerType});
    }
    return pending;
}

void fireNow(const PendingTimer& timer)
{
    QTimerEvent event(timer.id);
    QCoreApplication::sendEvent(timer.timer, &event);
}

void dropPendingSingleShots()
{
    for (const PendingTimer& timer : pendingSingleShots())
        delete timer.timer;
}

bool callsSlot(const PendingTimer& timer, const QObject* receiver, const char* slot)
{
    // Qt tells a connection only by removing it, so put it back at once.
    if (!QObject::disconnect(timer.timer, SIGNAL(timeout()), receiver, slot))
        return false;
    QObject::connect(timer.timer, SIGNAL(timeout()), receiver, slot);
    return true;
}

}  // namespace test_support
