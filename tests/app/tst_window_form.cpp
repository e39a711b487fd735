/*
 * Checks the window's fixed layout, texts, colours, fonts and background, and that no text is cut
 * off. For the last of these, a widget is rendered into a paint device whose engine only notes
 * down the texts with their position and font. Each noted text is then drawn again on an image to
 * find the pixels it really inks, and these must lie inside the widget's rectangle. The window is
 * brought into its various states by reports to a scripted back-end, and the checks wait until the
 * widgets show the expected texts. Configuration, pictures and fonts are written to a temporary
 * installation before the window is built on it.
 */
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include <climits>

#include "support_paths.h"
#include "window_fixture.h"

using test_support::ScriptedUpdater;
using test_support::WindowFixture;

namespace {

// One text item as the paint engine received it. The font travels along because glyphPixels()
// draws the text a second time, away from its widget.
struct PaintedText {
    QString text;
    QPointF origin;  // of its baseline, in the widget's coordinates
    QFont font;
};

// Keeps the texts that a widget's own painting draws, where it draws them,
// before any clipping to the widget: a text that its widget cuts off shows
// here whole, reaching past the widget's edge.
class TextRecorder : public QPaintEngine {
public:
    // Claiming all features keeps QPainter from emulating transformations itself, so texts arrive
    // as texts and the transform arrives through updateState().
    TextRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // QPainter refuses to paint on an engine whose begin() returns false.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return User; }
    // Only the transform is followed, and only when it is marked as changed; otherwise the last
    // one still holds. Clip changes are ignored, which is what lets a cut-off text show whole.
    void updateState(const QPaintEngineState& state) override
    {
        if (state.state() & DirtyTransform)
            transform_ = state.transform();
    }
    void drawTextItem(const QPointF& origin, const QTextItem& item) override
    {
        // The origin comes in the painter's current coordinates. With a translation by (10, 5), an
        // origin of (0, 12) is kept as (10, 17).
        texts.append({item.text(), transform_.map(origin), item.font()});
    }
    // Pictures and shapes are discarded, as only texts are measured.
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}

    QList<PaintedText> texts;

private:
    QTransform transform_;
};

// A canvas at the widget's logical DPI, so that its texts are laid out as on
// the screen.
class TextRecorderDevice : public QPaintDevice {
public:
    explicit TextRecorderDevice(int dpi) : dpi_(dpi) {}
    QPaintEngine* paintEngine() const override { return &engine; }
    // Mutable because paintEngine() is const but has to hand out a pointer through which QPainter
    // changes the engine.
    mutable TextRecorder engine;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            // Far larger than the 665 by 517 window, so a text reaching past its widget still has
            // room on the canvas.
            return 4000;
        case PdmWidthMM:
        case PdmHeightMM:
            // Keeps the size in millimetres in step with the resolution: at 96 dpi, 4000 pixels
            // give 101600 / 96 = 1058 mm. The integer division drops the fraction.
            return 4000 * 254 / 10 / dpi_;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            // Logical and physical resolution agree, so a font set in points gets the same pixel
            // size here as in the widget.
            return dpi_;
        case PdmDevicePixelRatio:
            // One device pixel per logical pixel, so recorded positions can be compared directly
            // with widget->rect().
            return 1;
        case PdmDevicePixelRatioScaled:
            // QPaintDevice divides this metric by the same scale, which again yields a ratio of 1.
            return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    int dpi_;
};

// Renders the widget at offset (0, 0), so the origins are in its own coordinates. The flags leave
// out the window background, which holds no text. An empty list means that the widget painted no
// text.
QList<PaintedText> paintedTexts(QWidget* widget)
{
    TextRecorderDevice device(widget->logicalDpiY());
    QPainter painter(&device);
    widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    // Painting is ended before the texts are read and before the device goes out of scope, since a
    // painter must not outlive its device.
    painter.end();
    return device.engine.texts;
}

// Where the glyphs of a painted text fall: the pixels that the rasteriser
// inks for it, at the place the widget painted it.
QRect glyphPixels(const PaintedText& painted, int dpi)
{
    // The tight box is relative to the baseline origin, so it is moved to where the text was
    // painted and rounded outwards to whole pixels. The 8 pixels on each side catch ink that falls
    // outside the computed box, such as the blur of antialiasing.
    const QRect area = QFontMetricsF(painted.font)
                           .tightBoundingRect(painted.text)
                           .translated(painted.origin)
                           .toAlignedRect()
                           .adjusted(-8, -8, 8, 8);
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    // A font sized in points takes its pixel size from the image's resolution, so this must be set
    // before the painter starts. QImage counts dots per metre: 96 dpi is 96 / 0.0254, rounded to
    // 3780.
    image.setDotsPerMeterX(qRound(dpi / 0.0254));
    image.setDotsPerMeterY(qRound(dpi / 0.0254));
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(painted.font);
    painter.setPen(Qt::black);
    // Image pixel (0, 0) stands for area.topLeft(). With an origin of (10, 20) and an area
    // starting at (2, 1), the text is drawn at (8, 19); the return statement shifts the result
    // back by (2, 1).
    painter.drawText(painted.origin - area.topLeft(), painted.text);
    painter.end();
    // Starts as a null rectangle, which |= replaces by the first inked pixel. It stays null when
    // the text leaves no ink. A pixel with any alpha above zero counts, so faint antialiased edges
    // belong to the glyph too.
    QRect inked;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                inked |= QRect(x, y, 1, 1);
    return inked.translated(area.topLeft());
}

// Returns an empty array when the file cannot be opened; textsInsideTheirWidgets() turns that into
// a failure instead of testing without the sample's texts.
QByteArray sampleConfig()
{
    QFile file(test_support::sourceDir() + QStringLiteral("/resources/config.ini"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sends one back-end report and does not wait for its effect; the caller polls the widgets
// afterwards. parts.value(1) is an empty string when there is no colon, so the argument is then 0.
void report(ScriptedUpdater* updater, const QString& event)
{
    const QStringList parts = event.split(':');
    const int arg = parts.value(1).toInt();
    if (parts[0] == "connected")
        updater->reportStatus(Connected);
    else if (parts[0] == "error")
        updater->reportStatus(ConnectionError);
    else if (parts[0] == "started")
        updater->report([](ScriptedUpdater* u) { emit u->UpdateStarted(); });
    else if (parts[0] == "progress")
        updater->report([arg](ScriptedUpdater* u) { emit u->ProgressUpdate(arg); });
    else if (parts[0] == "finished")
        updater->report([arg](ScriptedUpdater* u) { emit u->UpdateFinished(arg != 0); });
    else if (parts[0] == "eraseStarted")
        updater->report([](ScriptedUpdater* u) { emit u->EraseStarted(); });
    else
        QFAIL(qPrintable("unknown event " + event));
}

}  // namespace

class TestWindowForm : public QObject {
    Q_OBJECT

private slots:
    void widgetsAtTheirPlaces()
    {
        WindowFixture f;
        QCOMPARE(f.window->size(), QSize(665, 517));
        // Equal minimum and maximum sizes are what make the window impossible to resize.
        QCOMPARE(f.window->minimumSize(), QSize(665, 517));
        QCOMPARE(f.window->maximumSize(), QSize(665, 517));
        QCOMPARE(f.window->objectName(), QString("MainWindow"));
        QCOMPARE(f.window->centralWidget()->objectName(), QString("centralwidget"));

        struct Place { const char* name; const char* cls; QRect rect; };
        // Kept in creation order, because the names are also compared with the order of the
        // central widget's children. The rectangles are in the central widget's coordinates and
        // must not overlap except for the bar and its frame: the button, for example, covers x
        // from 40 to 138 and the bar begins at 148.
        const Place places[] = {
            {"titleLabel", "QLabel", {40, 30, 201, 24}},
            {"productLabel", "QLabel", {40, 55, 201, 21}},
            {"typeLabel", "QLabel", {40, 80, 181, 26}},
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
            // className() names the exact class, so a subclass with its own Q_OBJECT would not
            // pass. QCOMPARE compares the characters of C strings, not their addresses.
            QCOMPARE(w->metaObject()->className(), p.cls);
            QCOMPARE(w->geometry(), p.rect);
            QCOMPARE(w->parentWidget(), f.window->centralWidget());
        }
        // Compared only after the loop, so a missing or misplaced widget is first reported by its
        // own name.
        QCOMPARE(order, expected);
        // Only the frame shares a rectangle, the bar's.
        for (const Place& a : places)
            for (const Place& b : places)
                if (&a < &b && a.rect.intersects(b.rect))
                    QCOMPARE(QString(a.name) + "/" + b.name, QString("progressBar/progressBarFrame"));
        QCOMPARE(f.widget<QLabel>("progressBarFrame")->styleSheet(),
                 QString("border: 1px solid white; border-radius: 3px;"));
    }

    void firstStateAndTexts()
    {
        // The quotes around the instructions keep the text with its comma in one piece; they are
        // not part of what the label shows.
        WindowFixture f(kUart,
                        "product_text=Sensor X\nfw_version=K9\ninstructions_text=\"Step 1, then 2\"\n");
        auto* bar = f.widget<QProgressBar>("progressBar");
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->format(), QString());
        auto* button = f.widget<QPushButton>("updateButton");
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->text(), QString("UPDATE"));
        QCOMPARE(button->styleSheet(), kButtonDisabledStyle);
        // These two texts have no key in the configuration above, so they are the window's own.
        QCOMPARE(f.widget<QLabel>("titleLabel")->text(), QString("Firmware upgrade"));
        QCOMPARE(f.widget<QLabel>("versionLabel")->text(), QString("Version"));
        QCOMPARE(f.widget<QLabel>("productLabel")->text(), QString("Sensor X"));
        QCOMPARE(f.widget<QLabel>("versionNumberLabel")->text(), QString("K9"));
        QCOMPARE(f.widget<QLabel>("instructionsLabel")->text(), QString("Step 1, then 2"));
        QCOMPARE(f.widget<QLabel>("infoLabel")->text(), QString("Update requires cable with USB-C connector."));
        QCOMPARE(f.window->windowTitle(), QString("Quorvel firmware updater"));

        // Asks for the inactive group by name, so the answer does not depend on whether the window
        // has the focus.
        const auto colour = [&](const char* name) {
            return f.widget<QLabel>(name)->palette().color(QPalette::Inactive, QPalette::WindowText);
        };
        QCOMPARE(colour("titleLabel"), QColor(255, 255, 255));
        QCOMPARE(colour("instructionsLabel"), QColor(192, 192, 192));
        QCOMPARE(colour("infoLabel"), QColor(0, 0, 0));

        const QPalette p = bar->palette();
        QCOMPARE(p.color(QPalette::Inactive, QPalette::Window), QColor(0, 1, 0));
        // The highlight is yellow in the disabled group and white in the active one, so each group
        // is checked by itself.
        QCOMPARE(p.color(QPalette::Disabled, QPalette::Highlight), QColor(255, 226, 54));
        QCOMPARE(p.color(QPalette::Active, QPalette::Highlight), QColor(255, 255, 255));
    }

    void targetType_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("yellow");
        // The first letter is shown in upper case. Exactly "customer" hides the text and drops the
        // yellow, while "Customer" is treated like any other type. A missing key leaves the text
        // empty but the label yellow, which is why text and colour are separate columns.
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
        // For a row without yellow, any other colour passes.
        QCOMPARE(label->palette().color(QPalette::Active, QPalette::WindowText) == QColor(255, 255, 0), yellow);
    }

    void title()
    {
        // A title of two spaces is taken as it stands. The default title, checked in
        // firstStateAndTexts(), appears when the key is absent.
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
        // The contents need not be a picture, since only the resulting style sheet is compared.
        // The names decide: "A.PNG" must win although it is written after "b.png" and has its
        // extension in capitals, and ".hidden.png" must be passed over although a dot sorts before
        // "A".
        inst.writeFile("b.png", "x");
        inst.writeFile("A.PNG", "x");
        inst.writeFile(".hidden.png", "x");
        auto settings = inst.settings();
        // Built by hand instead of through the fixture, because the pictures must already be in
        // the directory when the window is constructed.
        MainWindow window(inst.dir(), *settings, "/x/dfu-util", kUart,
                          std::make_unique<test_support::ScriptedUpdater>());
        QCOMPARE(window.styleSheet(), "#centralwidget {\nborder-image: url(" + inst.dir().absoluteFilePath("A.PNG") +
                                          ") 0 0 0 0 stretch stretch;\n}\n");
    }

    // With the sample installation and its fonts, in every state the window
    // passes through, each text is drawn on its own lines and every glyph
    // lies inside its widget.
    void textsInsideTheirWidgets_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("bar");

        const QString error = kConnectionErrorText;
        QTest::newRow("waiting") << int(kUart) << QByteArray() << QStringList{} << "UPDATE" << "";
        QTest::newRow("accepted") << int(kUart) << QByteArray() << QStringList{"connected"} << "UPDATE" << "";
        // The last column is the text the bar displays, not its format: at 50 the percentage
        // format reads "50%".
        QTest::newRow("updating") << int(kUart) << QByteArray() << QStringList{"connected", "started", "progress:50"}
                                  << "UPDATING" << "50%";
        QTest::newRow("done") << int(kUart) << QByteArray()
                              << QStringList{"connected", "started", "progress:60", "finished:1"} << "DONE"
                              << "100%";
        QTest::newRow("failed") << int(kUart) << QByteArray()
                                << QStringList{"connected", "started", "progress:40", "finished:0"} << "UPDATING"
                                << error;
        QTest::newRow("refused") << int(kUart) << QByteArray() << QStringList{"error"} << "UPDATE" << error;
        QTest::newRow("erasing") << int(kUsb) << QByteArray() << QStringList{"connected", "started", "eraseStarted"}
                                 << "UPDATING" << "Erasing";
        // The leading newline puts the key on a line of its own, whether or not the sample
        // configuration ends with one.
        QTest::newRow("service") << int(kUart) << QByteArray("\nfw_target_type=service\n") << QStringList{}
                                 << "UPDATE" << "";
        // A configured target type with a descender.
        QTest::newRow("descenders") << int(kUart)
                                    << QByteArray("\nfw_target_type=factory\n")
                                    << QStringList{} << "UPDATE" << "";
    }
    void textsInsideTheirWidgets()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, events);
        QFETCH(QString, button);
        QFETCH(QString, bar);

        test_support::Installation inst;
        const QByteArray sample = sampleConfig();
        QVERIFY(!sample.isEmpty());
        inst.writeConfig(sample + ini);
        inst.copySample("QuorvelSans-Regular.otf");
        inst.copySample("QuorvelSans-Bold.otf");
        // Without the bold font the measurements would be made with a substitute font, so the row
        // is skipped rather than judged.
        if (!QFile::exists(inst.dir().filePath("QuorvelSans-Bold.otf")))
            QSKIP("the sample installation has no fonts (fontTools or TeX Gyre missing)");
        auto settings = inst.settings();
        auto scripted = std::make_unique<ScriptedUpdater>();
        // Taken before the move below: the window receives the unique_ptr, while the test still
        // needs to send reports through it.
        ScriptedUpdater* updater = scripted.get();
        MainWindow window(inst.dir(), *settings, "/x/dfu-util", targetInterfaceType(type), std::move(scripted));
        const int dpi = window.logicalDpiY();
        // The test runs once per logical DPI that it is started with.
        if (qEnvironmentVariableIsSet("QT_FONT_DPI"))
            QCOMPARE(dpi, qEnvironmentVariableIntValue("QT_FONT_DPI"));

        for (const QString& event : events)
            report(updater, event);
        auto* update_button = window.findChild<QPushButton*>("updateButton");
        auto* progress_bar = window.findChild<QProgressBar*>("progressBar");
        // report() does not wait, so the texts are polled here. Measuring must not begin before
        // the window has reached the row's state.
        QTRY_COMPARE_WITH_TIMEOUT(update_button->text(), button, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(progress_bar->text(), bar, 5000);
        // Confirms that the key appended to the sample configuration really took effect, so the
        // row measures the label with a text in it.
        if (QByteArray(QTest::currentDataTag()) == "service")
            QCOMPARE(window.findChild<QLabel*>("typeLabel")->text(), QString("Service"));

        const char* const names[] = {"titleLabel",         "productLabel", "typeLabel", "instructionsLabel",
                                     "versionNumberLabel", "versionLabel", "infoLabel", "updateButton",
                                     "progressBar"};
        // Collects the findings for the whole list of widgets, so one run names all cut texts
        // instead of stopping at the first.
        QStringList cut;
        for (const char* name : names) {
            auto* widget = window.findChild<QWidget*>(name);
            QVERIFY2(widget, name);
            // The bar's text is the default; labels and the button replace it with their own.
            QString shown = progress_bar->text();
            if (auto* label = qobject_cast<QLabel*>(widget))
                shown = label->text();
            else if (auto* push = qobject_cast<QPushButton*>(widget))
                shown = push->text();
            const QList<PaintedText> texts = paintedTexts(widget);

            // A text wrapped onto more lines than its own is not drawn as it stands.
            qsizetype lines = 0;
            // Blank lines are not counted because they paint nothing to find: "a\n\nb" counts as
            // 2.
            for (const QString& line : shown.split('\n'))
                lines += line.trimmed().isEmpty() ? 0 : 1;
            // Items on the same line share a baseline and count once, so a line painted in several
            // pieces is not taken for several lines.
            QSet<qreal> baselines;
            for (const PaintedText& text : texts)
                baselines.insert(text.origin.y());
            // More baselines than lines means that the widget wrapped the text; fewer means that a
            // line was not painted. An empty text must give 0 on both sides.
            if (baselines.size() != lines)
                cut << QStringLiteral("%1: \"%2\" painted on %3 lines").arg(name, shown).arg(baselines.size());

            for (const PaintedText& text : texts) {
                const QRect glyphs = glyphPixels(text, dpi);
                // The whole inked rectangle has to fit; a single pixel over the edge is reported
                // with its position and size.
                if (widget->rect().contains(glyphs))
                    continue;
                cut << QStringLiteral("%1 %2x%3: \"%4\" glyphs at %5,%6 size %7x%8")
                           .arg(name)
                           .arg(widget->width())
                           .arg(widget->height())
                           .arg(text.text)
                           .arg(glyphs.x())
                           .arg(glyphs.y())
                           .arg(glyphs.width())
                           .arg(glyphs.height());
            }
        }
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("at %1 dpi: ").arg(dpi) + cut.join("; ")));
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
        // A point of the design is a pixel on the screen at any logical DPI;
        // where a point already is one the sizes stay in points.
        const auto design_size = [&](const QFont& font) {
            // QFont answers -1 for the unit it was not sized in, so the right one has to be asked.
            // At 72 dpi a point and a pixel are the same length.
            return window.logicalDpiY() == 72 ? font.pointSize() : font.pixelSize();
        };
        const QFont title = window.findChild<QLabel*>("titleLabel")->font();
        QCOMPARE(title.family(), QString("Quorvel Sans"));
        QVERIFY(title.bold());
        QCOMPARE(title.hintingPreference(), QFont::PreferDefaultHinting);
        QCOMPARE(design_size(title), 20);
        // QFontInfo describes the font actually found for the request, so this checks the size on
        // the screen and not only the one asked for.
        QCOMPARE(QFontInfo(title).pixelSize(), 20);
        const QFont info = window.findChild<QLabel*>("infoLabel")->font();
        QCOMPARE(info.family(), QString("Quorvel Sans"));
        QVERIFY(!info.bold());
        QCOMPARE(design_size(info), 10);
        QCOMPARE(QFontInfo(info).pixelSize(), 10);
        const QFont button = window.findChild<QPushButton*>("updateButton")->font();
        QCOMPARE(design_size(button), 16);
        QCOMPARE(QFontInfo(button).pixelSize(), 16);
        QCOMPARE(design_size(window.findChild<QLabel*>("instructionsLabel")->font()), 12);
        QCOMPARE(window.findChild<QLabel*>("typeLabel")->font().family(), QString("Quorvel Sans"));
    }
};

QTEST_MAIN(TestWindowForm)
#include "tst_window_form.moc"
