/*
 * Checks the time and synchronisation helpers in their host build: millisecond clocks, 32-bit
 * microsecond timestamps, delays, a counting semaphore and the scheduler lock. Qt Test runs the
 * private slots in the order they are declared, and a slot ending in _data fills the table whose
 * rows the slot of the same name fetches. The zero points of the clocks last for the whole
 * process, so the first test must not be moved. Limits on measured times leave room for a busy
 * machine.
 */
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <limits>
#include <thread>

#include "task/clock.h"
#include "task/counting_semaphore.h"
#include "task/scheduler_lock.h"
#include "time/time.h"

using namespace std::chrono_literals;

class TestTaskTime : public QObject {
    Q_OBJECT
private slots:
    // Must stay the first test: it relies on being the first to read the clocks.
    void clocksStartAtTheirOwnFirstCall()
    {
        // This first call sets the boot zero and so reads 0. Clock gets its own zero 60 ms later,
        // so after the second sleep boot is at least 80 and clock at least 20.
        QCOMPARE(task::GetTimeSinceBoot().count(), 0u);
        std::this_thread::sleep_for(60ms);
        QCOMPARE(task::Clock::now().count(), 0u);
        QVERIFY(task::GetTimeSinceBoot().count() >= 60u);
        std::this_thread::sleep_for(20ms);
        const auto clock = task::Clock::now().count();
        // Boot is read after clock, so a hold-up between the two reads can only widen the
        // difference, never push it below 60.
        const auto boot = task::GetTimeSinceBoot().count();
        // However long the sleeps took, the clock started one sleep later.
        QVERIFY2(clock >= 20u && boot - clock >= 60u, qPrintable(QStringLiteral("%1 %2").arg(clock).arg(boot)));
    }

    void elapsedTruncatesAndWraps_data()
    {
        QTest::addColumn<qint64>("microseconds");
        QTest::addColumn<uint>("milliseconds");
        QTest::newRow("zero") << qint64(0) << 0u;
        QTest::newRow("truncated") << qint64(1999) << 1u;
        // The cast widens the value before the multiplication, which would overflow in 32 bits.
        // The result is the largest count a 32-bit millisecond value holds.
        QTest::newRow("last before wrap") << qint64(4294967295) * 1000 << 4294967295u;
        // 2^32 + 5 ms keeps only its low 32 bits, which is 5.
        QTest::newRow("wrapped") << (qint64(4294967296) + 5) * 1000 << 5u;
    }
    void elapsedTruncatesAndWraps()
    {
        QFETCH(qint64, microseconds);
        QFETCH(uint, milliseconds);
        const auto start = std::chrono::steady_clock::now();
        // Both time points come from one reading, so no real time enters the result and it can be
        // compared exactly.
        QCOMPARE(task::ElapsedMilliseconds(start, start + std::chrono::microseconds(microseconds)).count(),
                 milliseconds);
    }

    void timestampWraps()
    {
        using quorvel::time::TimestampFromMilliseconds;
        // 4294967 ms is 4294967000 us, 296 below 2^32. One millisecond more passes 2^32 and leaves
        // 4294968000 - 4294967296 = 704.
        QCOMPARE(TimestampFromMilliseconds(Milliseconds(4294967)), 4294967000u);
        QCOMPARE(TimestampFromMilliseconds(Milliseconds(4294968)), 704u);
        const auto before = task::GetTimeSinceBoot().count() * 1000u;
        const auto stamp = quorvel::time::GetTimestamp();
        QVERIFY(stamp >= before && stamp - before <= 5000u);

        // The end is numerically smaller than the start because the counter wrapped in between:
        // 296 us up to the wrap plus 704 after it make 1000.
        const quorvel::time::TimestampDifference across(4294967000u, 704u);
        QCOMPARE(across.ToMicroseconds().count(), 1000u);
        QCOMPARE(across.ToNanoseconds().count(), 1000000u);
        // 10 s is 10^10 ns, more than 32 bits hold. The result must stay at the maximum; a plain
        // wrap would give 1410065408.
        const quorvel::time::TimestampDifference long_gap(0u, 10'000'000u);
        QCOMPARE(long_gap.ToNanoseconds().count(), UINT32_MAX);
    }

    void delay()
    {
        // delay(0) does not pause: a pause would show in every try, a busy
        // machine's hold-up does not.
        qint64 quickest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer timer;
            timer.start();
            quorvel::time::delay(0us);
            quickest = std::min(quickest, timer.nsecsElapsed());
        }
        // The limit is in nanoseconds: 5 ms.
        QVERIFY2(quickest < 5'000'000, qPrintable(QString::number(quickest)));
        QElapsedTimer timer;
        timer.start();
        quorvel::time::delay(30'000us);
        QVERIFY(timer.elapsed() >= 30);
    }

    void tokensAreCountedNotCapped()
    {
        // The template argument is what max() reports, not a limit on the count: two releases must
        // allow two acquires.
        task::counting_semaphore<1> semaphore(0);
        QCOMPARE(semaphore.max(), std::ptrdiff_t(1));
        QVERIFY(!semaphore.try_acquire());
        semaphore.release(1);
        semaphore.release(1);
        QVERIFY(semaphore.try_acquire());
        QVERIFY(semaphore.try_acquire());
        QVERIFY(!semaphore.try_acquire());

        // The initial count may exceed max() as well. Were it capped at 1, acquire() would take
        // the one token and the next attempt would fail.
        task::counting_semaphore<1> started(3);
        started.acquire();
        QVERIFY(started.try_acquire());
        QVERIFY(started.try_acquire());
        QVERIFY(!started.try_acquire());
    }

    void timedWaitRunsOut_data()
    {
        QTest::addColumn<uint>("timeout");
        QTest::addColumn<int>("least");
        QTest::addColumn<int>("most");
        QTest::newRow("zero is one attempt") << 0u << 0 << 50;
        QTest::newRow("150 ms") << 150u << 140 << 1000;
    }
    void timedWaitRunsOut()
    {
        QFETCH(uint, timeout);
        QFETCH(int, least);
        QFETCH(int, most);
        task::counting_semaphore<1> semaphore(0);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!semaphore.try_acquire_for_ms(Milliseconds(timeout)));
        QVERIFY2(timer.elapsed() >= least && timer.elapsed() <= most, qPrintable(QString::number(timer.elapsed())));
    }

    // Counts of 2^31 and more read as negative: the wait has no deadline, so
    // only a release ends it.
    void timedWaitEndsOnRelease_data()
    {
        QTest::addColumn<uint>("timeout");
        QTest::newRow("5000 ms") << 5000u;
        QTest::newRow("2^31 ms") << 0x80000000u;
        QTest::newRow("2^32-1 ms") << 0xFFFFFFFFu;
    }
    void timedWaitEndsOnRelease()
    {
        QFETCH(uint, timeout);
        task::counting_semaphore<1> semaphore(0);
        // The thread uses the semaphore by reference, so it must be joined before the semaphore
        // goes out of scope.
        std::thread releaser([&] {
            std::this_thread::sleep_for(100ms);
            semaphore.release(1);
        });
        QElapsedTimer timer;
        timer.start();
        // The results are kept until after the join. A failing QVERIFY returns from the test at
        // once, and destroying a thread that is still joinable ends the whole program.
        const bool acquired = semaphore.try_acquire_for_ms(Milliseconds(timeout));
        const auto waited = timer.elapsed();
        releaser.join();
        QVERIFY(acquired);
        // The timer starts after the thread, so part of the 100 ms may already be over; hence 80.
        // Staying below 3000 shows that the release ended the wait, not the 5000 ms time-out.
        QVERIFY2(waited >= 80 && waited < 3000, qPrintable(QString::number(waited)));
        QVERIFY(!semaphore.try_acquire());
    }

    void hostHasNoScheduler()
    {
        task::scheduler_lock lock;
        lock.lock();
        lock.lock();  // no exclusion, so no self-deadlock either
        lock.unlock();
        lock.unlock();
        QVERIFY(!context::InInterruptContext());
    }
};

// The main function made here creates a QCoreApplication, with no window system needed. The moc
// include is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTaskTime)
#include "tst_task_time.moc"
