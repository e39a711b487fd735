#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "window_fixture.h"

using test_support::WindowFixture;

class TestWindowForm : public QObject {
    Q_OBJECT

private slots:
    void widgetsAtTheirPlaces()
    {
        WindowFixture f;
        QCOMPARE(f.window->size(), QSize(665, 517));
        QCOMPARE(f.window->minimumSize(), QSize(665, 517));
        QCOMPARE(f.window->maximumSize(), QSize(665, 517));
        QCOMPARE(f.window->objectName(), QString("MainWindow"));
        QCOMPARE(f.window->centralWidget()->objectName(), QString("centralwidget"));

        struct Place { const char* name; const char* cls; QRect rect; };
        const Place places[] = {
            {"titleLabel", "QLabel", {40, 30, 201, 21}},
            {"productLabel", "QLabel", {40, 55, 201, 21}},
            {"typeLabel", "QLabel", {40, 80, 181, 21}},
            {"progressBar", "QProgressBar", {148, 400, 477, 40}},
            {"updateButton", "QPushButton", {40, 400, 99, 40}},
            {"instructionsLabel", "QLabel", {40, 160, 201, 231}},
            {"versionNumberLabel", "QLabel", {560, 55, 58, 16}},
            {"versionLabel", "QLabel", {520, 30, 101, 16}},
            {"progressBarFrame", "QLabel", {148, 400, 477, 40}},
            {"infoLabel", "QLabel", {40, 478, 311, 31}},
        };
        // Creation order is stacking order: the frame must lie above the bar.
        QStringList order;
        for (QObject* child : f.window->centralWidget()->children())
            if (child->isWidgetType())
                order << child->objectName();
        QStringList expected;
        for (const Place& p : places) {
            expected << p.name;
            QWidget* w = f.widget<QWidget>(p.name);
            QVERIFY2(w, p.name);
            QCOMPARE(w->metaObject()->className(), p.cls);
            QCOMPARE(w->geometry(), p.rect);
            QCOMPARE(w->parentWidget(), f.window->centralWidget());
        }
        QCOMPARE(order, expected);
        QCOMPARE(f.widget<QLabel>("progressBarFrame")->styleSheet(),
                 QString("border: 1px solid white; border-radius: 3px;"));
    }

    void firstStateAndTexts()
    {
        WindowFixture f(kUart,
                        "product_text=Sensor X\nfw_version=K9\ninstructions_text=\"Step 1, then 2\"\n");
        auto* bar = f.widget<QProgressBar>("progressBar");
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->format(), QString());
        auto* button = f.widget<QPushButton>("updateButton");
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->text(), QString("UPDATE"));
        QCOMPARE(button->styleSheet(), kButtonDisabledStyle);
        QCOMPARE(f.widget<QLabel>("titleLabel")->text(), QString("Firmware upgrade"));
        QCOMPARE(f.widget<QLabel>("versionLabel")->text(), QString("Version"));
        QCOMPARE(f.widget<QLabel>("productLabel")->text(), QString("Sensor X"));
        QCOMPARE(f.widget<QLabel>("versionNumberLabel")->text(), QString("K9"));
        QCOMPARE(f.widget<QLabel>("instructionsLabel")->text(), QString("Step 1, then 2"));
        QCOMPARE(f.widget<QLabel>("infoLabel")->text(), QString("Update requires cable with USB-C connector."));
        QCOMPARE(f.window->windowTitle(), QString("Quorvel firmware updater"));

        const auto colour = [&](const char* name) {
            return f.widget<QLabel>(name)->palette().color(QPalette::Inactive, QPalette::WindowText);
        };
        QCOMPARE(colour("titleLabel"), QColor(255, 255, 255));
        QCOMPARE(colour("instructionsLabel"), QColor(192, 192, 192));
        QCOMPARE(colour("infoLabel"), QColor(0, 0, 0));

        const QPalette p = bar->palette();
        QCOMPARE(p.color(QPalette::Inactive, QPalette::Window), QColor(0, 1, 0));
        QCOMPARE(p.color(QPalette::Disabled, QPalette::Highlight), QColor(255, 226, 54));
        QCOMPARE(p.color(QPalette::Active, QPalette::Highlight), QColor(255, 255, 255));
    }

    void targetType_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("yellow");
        QTest::newRow("service") << QByteArray("fw_target_type=service") << "Service" << true;
        QTest::newRow("customer") << QByteArray("fw_target_type=customer") << "" << false;
        QTest::newRow("Customer") << QByteArray("fw_target_type=Customer") << "Customer" << true;
        QTest::newRow("absent") << QByteArray() << "" << true;
    }
    void targetType()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, text);
        QFETCH(bool, yellow);
        WindowFixture f(kUart, ini);
        auto* label = f.widget<QLabel>("typeLabel");
        QCOMPARE(label->text(), text);
        QCOMPARE(label->palette().color(QPalette::Active, QPalette::WindowText) == QColor(255, 255, 0), yellow);
    }

    void title()
    {
        WindowFixture blank(kUart, "window_title=\"  \"");
        QCOMPARE(blank.window->windowTitle(), QString("  "));
        WindowFixture named(kUart, "window_title=Sensor updater");
        QCOMPARE(named.window->windowTitle(), QString("Sensor updater"));
    }

    void backgroundPicture()
    {
        WindowFixture none;
        QCOMPARE(none.window->styleSheet(), QString());

        test_support::Installation inst;
        inst.writeConfig("");
        inst.writeFile("b.png", "x");
        inst.writeFile("A.PNG", "x");
        inst.writeFile(".hidden.png", "x");
        auto settings = inst.settings();
        MainWindow window(inst.dir(), *settings, "/x/dfu-util", kUart,
                          std::make_unique<test_support::ScriptedUpdater>());
        QCOMPARE(window.styleSheet(), "#centralwidget {\nborder-image: url(" + inst.dir().absoluteFilePath("A.PNG") +
                                          ") 0 0 0 0 stretch stretch;\n}\n");
    }

    void fonts()
    {
        test_support::Installation inst;
        inst.writeConfig("fw_target_type=service");
        inst.copySample("QuorvelSans-Regular.otf");
        inst.copySample("QuorvelSans-Bold.otf");
        if (!QFile::exists(inst.dir().filePath("QuorvelSans-Bold.otf")))
            QSKIP("the sample installation has no fonts (fontTools or TeX Gyre missing)");
        auto settings = inst.settings();
        MainWindow window(inst.dir(), *settings, "/x/dfu-util", kUart,
                          std::make_unique<test_support::ScriptedUpdater>());
        const QFont title = window.findChild<QLabel*>("titleLabel")->font();
        QCOMPARE(title.family(), QString("Quorvel Sans"));
        QVERIFY(title.bold());
        QCOMPARE(title.pointSize(), 20);
        const QFont info = window.findChild<QLabel*>("infoLabel")->font();
        QCOMPARE(info.family(), QString("Quorvel Sans"));
        QVERIFY(!info.bold());
        QCOMPARE(info.pointSize(), 10);
        QCOMPARE(window.findChild<QPushButton*>("updateButton")->font().pointSize(), 16);
        QCOMPARE(window.findChild<QLabel*>("typeLabel")->font().family(), QString("Quorvel Sans"));
    }
};

QTEST_MAIN(TestWindowForm)
#include "tst_window_form.moc"
