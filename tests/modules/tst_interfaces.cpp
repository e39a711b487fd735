/*
 * Pins down contracts that other modules build on: type sizes and values at compile time, then the
 * release behaviour of ListenerCookie and the default path of IStm32Updater::Update at run time.
 * The cookie tests count or journal calls of the release function, so a missing, repeated or early
 * release shows up. The updater test drives a small stub through its base interface.
 */
#include <QTest>

#include <cstddef>
#include <type_traits>

#include "dispatcher/listener_cookie.h"
#include "hal/uart/uart_driver.h"
#include "stm32_updater/fw_updater_interface.h"

using hal::uart::IUartDriver;

// These layouts are fixed at build time: a changed underlying type or member order stops the
// compilation instead of failing a test.
static_assert(sizeof(IUartDriver::Rate) == 4 && sizeof(IUartDriver::Settings) == 4);
static_assert(sizeof(hal::uart::UartSetup) == 8 && offsetof(hal::uart::UartSetup, rate) == 0);
static_assert(sizeof(IFwUpdater::State) == 4 && static_cast<int>(IFwUpdater::State::Updating) == 1);
// A copy would let two owners run the same release function.
static_assert(!std::is_copy_constructible_v<ListenerCookie>);

namespace {

// Overrides only the address-less Update; the other must reach it.
class DefaultAddressUpdater final : public IStm32Updater {
public:
    // Holds one data length per call, which shows that the fallback hands the span on whole.
    QList<qsizetype> sizes;
    bool Update(std::span<const std::byte> data, const ProgressCallback& progress) override
    {
        sizes << qsizetype(data.size());
        progress(IFwUpdater::State::Updating, 100);
        return true;
    }
    std::uint32_t GetMcuId() const override { return 1; }
    void ExitDfu(unsigned, unsigned) override {}
    std::vector<std::byte> GetOtp(unsigned, unsigned long) override { return {}; }
    bool ConnectDevice() override { return true; }
    void DisconnectDevice() override {}
};

}  // namespace

class TestInterfaces : public QObject {
    Q_OBJECT
private slots:
    void cookieRunsOnceWithDummyPointer()
    {
        QList<quintptr> calls;
        {
            // The callback gets the pointer value 1, a non-null placeholder that must not be
            // dereferenced.
            auto cookie = CreateListenerCookie([&](int* p) { calls << quintptr(p); });
            QVERIFY(cookie);
        }
        QCOMPARE(calls, QList<quintptr>{1});

        calls.clear();
        auto cookie = CreateListenerCookie([&](int* p) { calls << quintptr(p); });
        cookie.reset();
        cookie.reset();
        QCOMPARE(calls.size(), 1);
    }

    void movedCookieRunsInDestinationOnly()
    {
        // Declared before the cookie, so the counter is still alive if the cookie releases at
        // scope exit.
        int calls = 0;
        ListenerCookie destination;
        {
            auto source = CreateListenerCookie([&](int*) { ++calls; });
            destination = std::move(source);
            QVERIFY(!source);
        }
        QCOMPARE(calls, 0);
        destination.reset();
        QCOMPARE(calls, 1);
    }

    void emptyCookieRunsNothing()
    {
        int calls = 0;
        {
            // A null pointer means nothing is owned, so the function is not called even though one
            // was supplied.
            ListenerCookie empty(nullptr, [&](int*) { ++calls; });
            empty.reset();
            ListenerCookie none;
        }
        QCOMPARE(calls, 0);
    }

    void assignmentReleasesOldAfterNew()
    {
        QStringList journal;
        auto subscribe = [&](const QString& name) {
            journal << "add " + name;
            return CreateListenerCookie([&journal, name](int*) { journal << "remove " + name; });
        };
        ListenerCookie cookie = subscribe("a");
        // The right side subscribes first and the assignment then releases the old cookie, so both
        // subscriptions exist for a moment.
        cookie = subscribe("b");
        QCOMPARE(journal, (QStringList{"add a", "add b", "remove a"}));
        cookie = ListenerCookie();
        QCOMPARE(journal.last(), QString("remove b"));
        QCOMPARE(journal.size(), 4);
    }

    void updateWithAddressFallsBack()
    {
        DefaultAddressUpdater updater;
        // The call goes through the base type because the override in the stub hides the overload
        // that takes an address.
        IStm32Updater& engine = updater;
        const std::byte image[3]{};
        QList<unsigned> progress;
        const ProgressCallback callback = [&](IFwUpdater::State, unsigned p) { progress << p; };
        QVERIFY(engine.Update(image, callback, 0x08004000u));
        QVERIFY(engine.Update(std::span(image).first(1), callback, 0u));
        // Both calls reach the stub with their data intact, whether the address is zero or not;
        // the stub has no parameter to receive it.
        QCOMPARE(updater.sizes, (QList<qsizetype>{3, 1}));
        QCOMPARE(progress, (QList<unsigned>{100, 100}));
    }
};

QTEST_GUILESS_MAIN(TestInterfaces)
#include "tst_interfaces.moc"
