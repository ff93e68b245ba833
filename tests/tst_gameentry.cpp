/*
 * Builds game tiles from hand-made records and checks what they show: form, texts, sizes, state
 * words, colours and icon. Apart from the check of the contrast arithmetic, each test makes its
 * own GameEntry through game() and reaches the parts inside it with findChild, so the object names
 * are part of what is tested. The data functions declare typed columns and fill rows in that same
 * order; the test of the same name without the suffix runs once for each row and fetches the
 * values by column name. Tests that measure sizes first show the tile in a holder window, while
 * the others read properties of a tile that is never shown.
 */
#include "library/gamepaths.h"
#include "library/gametilelist.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/contrast.h"
#include "tiles/elidedlabel.h"
#include "tiles/gameentry.h"

#include <QBuffer>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// Nickname and uuid are fixed, since no test here tells two games apart by them. The download size
// keeps its default; stateWords() sets it after the call.
GameInfo game(const QString& title, const QString& description = QString(),
              const QByteArray& icon = QByteArray(), bool installed = false)
{
    GameInfo info;
    info.title = title;
    info.description = description;
    info.nickname = QStringLiteral("nick");
    info.uuid = QStringLiteral("U1");
    info.icon = icon;
    info.installed = installed;
    return info;
}

// The light palette of the style most desktops' themes derive from.
QPalette lightPalette()
{
    // The factory hands over ownership, so the style is deleted on return. That is fine for the
    // result, because standardPalette() returns the palette by value.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// A dark desktop palette, as dark themes set it.
QPalette darkPalette()
{
    // Setting a colour by role alone covers the active, inactive and disabled groups at once, so a
    // widget reads the same colour whichever state it is in. Roles not named here keep their
    // defaults.
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(53, 53, 53));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(35, 35, 35));
    palette.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(53, 53, 53));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

// A light palette whose highlight is too pale for its highlighted text.
QPalette paleHighlightPalette()
{
    QPalette palette = lightPalette();
    // White on this yellow has a ratio of about 1.07, and the grey text below has about 3.0 on
    // white. A tile that used either pair unchanged would miss the 4.5 that contrast() asks for.
    palette.setColor(QPalette::Highlight, QColor(255, 255, 0));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Text, QColor(150, 150, 150));
    return palette;
}

// Text and background may belong to different widgets: a label holds the text colour while the
// frame behind it paints the panel. For a button, which paints its own background, the same widget
// is passed twice.
double ratioOf(QWidget* text, QPalette::ColorRole textRole, QWidget* back,
               QPalette::ColorRole backRole)
{
    return Contrast::Ratio(text->palette().color(textRole), back->palette().color(backRole));
}

} // namespace

// Lets addColumn and QFETCH carry the phase inside a QVariant in stateWords(). The macro has to
// stand at global scope, outside the namespace above.
Q_DECLARE_METATYPE(RunStatus::Phase)

class TestGameEntry : public QObject
{
    Q_OBJECT

private slots:
    // The expected state texts contain "1.2 GiB" and "2.0 MiB/s". Under a default locale with a
    // decimal comma, numbers formatted through QLocale would come out differently, so the locale
    // is pinned once before the first test.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    // The object names and settings of the form are what the window, the
    // actions and the tests find the tile's parts by.
    void form()
    {
        GameEntry entry(game(QStringLiteral("T")), QStringLiteral("Launch"), nullptr);
        QCOMPARE(entry.objectName(), QStringLiteral("GameEntry"));
        QCOMPARE(entry.windowTitle(), QStringLiteral("Form"));
        // The height of 68 is the 64-pixel button plus the row's 2-pixel margins above and below.
        // Changing the button or the margins means changing this too.
        QCOMPARE(entry.minimumSize(), QSize(310, 68));
        // 16777215 is Qt's largest widget size, so the width has no upper limit while the height
        // is fixed by equal minimum and maximum.
        QCOMPARE(entry.maximumSize(), QSize(16777215, 68));
        QVERIFY(!entry.autoFillBackground());
        QVERIFY(entry.styleSheet().isEmpty());

        auto* row = entry.findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
        auto* button = entry.findChild<QPushButton*>(QStringLiteral("pushButton"));
        auto* frame = entry.findChild<QFrame*>(QStringLiteral("frame"));
        auto* column = entry.findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
        auto* label = entry.findChild<QLabel*>(QStringLiteral("labelTitle"));
        // findChild returns null for a missing name or another type. A failed check leaves the
        // test here, before the lines below use the pointers.
        QVERIFY(row && button && frame && column && label);
        QCOMPARE(entry.layout(), row);
        QCOMPARE(row->spacing(), 2);
        QCOMPARE(row->contentsMargins(), QMargins(2, 2, 2, 2));
        QCOMPARE(row->count(), 2);
        QCOMPARE(row->itemAt(0)->widget(), button);
        QCOMPARE(row->itemAt(1)->widget(), frame);

        QCOMPARE(button->parentWidget(), &entry);
        QCOMPARE(button->minimumSize(), QSize(64, 64));
        QCOMPARE(button->maximumSize(), QSize(64, 64));
        QCOMPARE(button->iconSize(), QSize(64, 64));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(button->isFlat());
        QVERIFY(button->text().isEmpty());
        // With this policy a right click makes the button emit customContextMenuRequested and
        // leaves the menu to whoever is connected to it.
        QCOMPARE(button->contextMenuPolicy(), Qt::CustomContextMenu);
        // The tile, not its button, takes the keyboard focus: from a click,
        // or from its list, which is the stop of Tab and hands it on.
        QCOMPARE(entry.focusPolicy(), Qt::ClickFocus);
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);

        QCOMPARE(frame->parentWidget(), &entry);
        QCOMPARE(frame->minimumSize(), QSize(225, 0));
        // The panel is painted in a colour taken from the palette.
        QVERIFY(frame->autoFillBackground());
        // contrast() reads colours from the palette. A style sheet could paint other ones, and the
        // ratios would then say nothing about what is on screen.
        QVERIFY(frame->styleSheet().isEmpty());
        QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
        QCOMPARE(frame->frameShadow(), QFrame::Raised);
        QCOMPARE(frame->layout(), column);
        // The title, then the state line with the action button.
        QCOMPARE(column->count(), 2);

        QCOMPARE(label->parentWidget(), frame);
        QCOMPARE(column->itemAt(0)->widget(), label);
        QCOMPARE(label->font().pointSize(), 14);
        // One line, cut to what fits: a long title never wraps or widens.
        QVERIFY(!label->wordWrap());
        // The title comes from the server and is never taken as markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // The second item must be a nested layout. For a widget item layout() returns null, the
        // cast passes that on, and the next check stops the test.
        auto* stateRow = qobject_cast<QHBoxLayout*>(column->itemAt(1)->layout());
        QVERIFY(stateRow);
        auto* state = entry.findChild<QLabel*>(QStringLiteral("labelState"));
        auto* action = entry.findChild<QPushButton*>(QStringLiteral("pushButton_Action"));
        QVERIFY(state && action);
        QCOMPARE(stateRow->itemAt(0)->widget(), state);
        QCOMPARE(stateRow->itemAt(1)->widget(), action);
        QCOMPARE(state->textFormat(), Qt::PlainText);
        QCOMPARE(action->focusPolicy(), Qt::NoFocus);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("buttonTip");
        QTest::addColumn<QString>("labelTip");

        // The label's tip is this prefix followed by the description. The style keeps line breaks
        // and runs of blanks, which rich text would otherwise fold into single blanks; the row
        // with the indented line depends on it.
        const QString pre = QStringLiteral("<p style='white-space:pre'>");
        QTest::newRow("installed") << "Moon Base"
                                   << "A game." << true << "Launch"
                                   << "Launch Moon Base" << pre + "A game.";
        QTest::newRow("available") << "Moon Base"
                                   << "A game." << false << "Download"
                                   << "Download Moon Base" << pre + "A game.";
        QTest::newRow("lines and blanks kept")
            << "T"
            << "first line\n    indented   line\n\nlast" << false << "Download"
            << "Download T" << pre + "first line\n    indented   line\n\nlast";
        // Nothing is put in place of missing texts: the button's tip is the verb with its trailing
        // blank, and the label's tip is the bare prefix.
        QTest::newRow("empty title and description") << ""
                                                     << "" << true << "Launch"
                                                     << "Launch " << pre;
    }
    // Covers the three places a text can end up: the button's tip, the label with its own tip, and
    // the copy of the record that gameInfo() returns.
    void texts()
    {
        QFETCH(QString, title);
        QFETCH(QString, description);
        QFETCH(bool, installed);
        QFETCH(QString, verb);
        QFETCH(QString, buttonTip);
        QFETCH(QString, labelTip);

        const GameInfo info = game(title, description, QByteArray(), installed);
        GameEntry entry(info, verb, nullptr);
        auto* button = entry.findChild<QPushButton*>(QStringLiteral("pushButton"));
        auto* label = entry.findChild<QLabel*>(QStringLiteral("labelTitle"));
        QCOMPARE(button->toolTip(), buttonTip);
        QVERIFY(button->text().isEmpty());
        // The whole title is the label's; it shows what fits of it.
        QCOMPARE(qobject_cast<ElidedLabel*>(label)->fullText(), title);
        // The label was never laid out in a window, so either outcome is allowed: the whole title,
        // or a cut one ending in an ellipsis. Chopping that one character must leave a true
        // prefix, as "Moon B" is of "Moon Base".
        QVERIFY(label->text() == title || (label->text().endsWith(QChar(0x2026)) &&
                                           title.startsWith(label->text().chopped(1))));
        QCOMPARE(label->toolTip(), labelTip);
        // Qt shows a tip as rich text only if this function takes it for markup. If the prefix
        // failed the test, the user would read the tag itself.
        QVERIFY(Qt::mightBeRichText(label->toolTip()) || description.isEmpty());

        // The tile keeps its own whole copy of the record.
        QCOMPARE(entry.gameInfo().title, info.title);
        QCOMPARE(entry.gameInfo().description, info.description);
        QCOMPARE(entry.gameInfo().uuid, info.uuid);
        QCOMPARE(entry.gameInfo().nickname, info.nickname);
        QCOMPARE(entry.gameInfo().installed, installed);
    }

    // Height fixed at 68, width never below 310, frame never below 225 and
    // the button always 64 x 64, however the tile is squeezed or stretched;
    // a long title wraps instead of widening the tile.
    void geometry_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("title");
        // 11 characters repeated 30 times give 330, more than a tile of either width tried below
        // can show at the title's size.
        const QString longTitle = QString(QStringLiteral("Long Title ")).repeated(30);
        QTest::newRow("narrow") << 100 << 40 << "T";
        // Exactly the tile's minimum of 310 x 68 plus the holder's margins of 2 pixels on each
        // side.
        QTest::newRow("minimum") << 314 << 72 << "T";
        QTest::newRow("wide and tall") << 1200 << 600 << "T";
        QTest::newRow("long title, narrow") << 320 << 300 << longTitle;
        QTest::newRow("long title, wide") << 900 << 300 << longTitle;
    }
    // The tile sits in a layout as it would in a window, because its minimum and maximum sizes
    // only show their effect when a layout hands out space.
    void geometry()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, title);

        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        layout->setContentsMargins(2, 2, 2, 2);
        // The holder owns the tile through the parent argument and deletes it at the end of the
        // test, so there is no delete here.
        auto* entry = new GameEntry(game(title), QStringLiteral("Download"), &holder);
        layout->addWidget(entry);
        holder.resize(width, height);
        holder.show();
        // Sizes are settled once the window is shown and its layout has run; measured earlier,
        // they would be defaults.
        QVERIFY(QTest::qWaitForWindowExposed(&holder));

        auto* button = entry->findChild<QPushButton*>(QStringLiteral("pushButton"));
        auto* frame = entry->findChild<QFrame*>(QStringLiteral("frame"));
        QCOMPARE(entry->height(), 68);
        QVERIFY2(entry->width() >= 310, qPrintable(QString::number(entry->width())));
        // The tile may fill the holder less its two side margins, but no more: a holder 320 wide
        // allows 316. Where that falls below 310, the tile's own minimum is the limit.
        QVERIFY(entry->width() <= qMax(holder.width() - 4, 310));
        QCOMPARE(button->size(), QSize(64, 64));
        QVERIFY(frame->width() >= 225);
    }

    // Under the title the tile says what the game is and how big, or how
    // its run goes; the button names the action a click runs.
    void stateWords_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("incomplete"); // an interrupted run's record on disk
        QTest::addColumn<RunStatus::Phase>("phase");
        QTest::addColumn<int>("percent");
        QTest::addColumn<quint64>("speed");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("action");
        using P = RunStatus::Phase;
        // Widened to 64 bits before the shift, because the 4 GiB used below does not fit in 32
        // bits.
        const qint64 gib = qint64(1) << 30;
        // Integer arithmetic gives 1288490188 bytes, a hair under 1.2 GiB, which rounds to the 1.2
        // expected.
        QTest::newRow("installed")
            << true << gib * 12 / 10 << false << P::None << 0 << quint64(0) << ""
            << "Installed \u00b7 1.2 GiB"
            << "Play";
        QTest::newRow("not installed")
            << false << gib * 4 << false << P::None << 0 << quint64(0) << ""
            << "Not installed \u00b7 4.0 GiB"
            << "Download";
        // A size of -1 stands for unknown, and the separator goes away together with the number.
        QTest::newRow("size unknown")
            << false << qint64(-1) << false << P::None << 0 << quint64(0) << ""
            << "Not installed"
            << "Download";
        QTest::newRow("a few bytes")
            << false << qint64(512) << false << P::None << 0 << quint64(0) << ""
            << "Not installed \u00b7 512 bytes"
            << "Download";
        QTest::newRow("download cut off")
            << false << gib << true << P::None << 0 << quint64(0) << ""
            << "Incomplete \u2013 Resume"
            << "Resume";
        // An installed game stays playable when its update was cut off: the state line mentions
        // the update, but the action is Play and not Resume.
        QTest::newRow("update cut off") << true << gib << true << P::None << 0 << quint64(0) << ""
                                        << "Installed \u00b7 update incomplete"
                                        << "Play";
        // An empty action means that the button is hidden, as stateWords() checks. The same holds
        // for the verifying and running rows.
        QTest::newRow("queued") << false << gib << false << P::Queued << 0 << quint64(0) << ""
                                << "Queued"
                                << "";
        QTest::newRow("verifying") << true << gib << false << P::Verifying << 0 << quint64(0) << ""
                                   << "Verifying files"
                                   << "";
        QTest::newRow("running") << false << gib << false << P::Running << 31
                                 << quint64(2) * 1024 * 1024 << ""
                                 << "Downloading 31% \u00b7 2.0 MiB/s"
                                 << "";
        // A speed of zero drops the speed and its separator. The record on disk is set here too,
        // which shows that a live run takes precedence over it.
        QTest::newRow("running, no speed yet")
            << false << gib << true << P::Running << 0 << quint64(0) << ""
            << "Downloading 0%"
            << "";
        // 250 is shown as 100, so a count that overshoots never reaches the user.
        QTest::newRow("percent beyond the end")
            << false << gib << false << P::Running << 250 << quint64(0) << ""
            << "Downloading 100%"
            << "";
        QTest::newRow("paused") << false << gib << true << P::Paused << 31 << quint64(0) << ""
                                << "Paused at 31%"
                                << "Resume";
        QTest::newRow("failed") << false << gib << true << P::Failed << 40 << quint64(0)
                                << "server unreachable"
                                << "Failed: server unreachable"
                                << "Retry";
        // Without a reason the colon is dropped as well. Retry is offered even though the game is
        // installed.
        QTest::newRow("failed, no reason")
            << true << gib << false << P::Failed << 0 << quint64(0) << ""
            << "Failed"
            << "Retry";
        // The phase alone leads to the same words as a record on disk does in the cut-off row, and
        // its 31 percent is not shown.
        QTest::newRow("incomplete from an earlier session")
            << false << gib << false << P::Incomplete << 31 << quint64(0) << ""
            << "Incomplete \u2013 Resume"
            << "Resume";
    }
    // Puts a run's status on a tile, checks words and button, then clears the status and checks
    // that the tile falls back to describing the game.
    void stateWords()
    {
        QFETCH(bool, installed);
        QFETCH(qint64, bytes);
        QFETCH(bool, incomplete);
        QFETCH(RunStatus::Phase, phase);
        QFETCH(int, percent);
        QFETCH(quint64, speed);
        QFETCH(QString, detail);
        QFETCH(QString, state);
        QFETCH(QString, action);
        // Declared before the tile and therefore destroyed after it, so the working directory
        // outlasts everything that may read from it.
        ScopedWorkDir work;
        GameInfo info = game(QStringLiteral("Moon Base"), QString(), QByteArray(), installed);
        info.downloadBytes = bytes;
        // An empty file is enough: the expected words depend on the record being there, not on its
        // content. It is written before the tile is built.
        if (incomplete)
            TestDb::WriteFile(GamePaths::IncompletePath(info), QByteArray());

        GameEntry entry(info, QStringLiteral("Download"), nullptr);
        auto* stateLabel = entry.findChild<ElidedLabel*>(QStringLiteral("labelState"));
        auto* button = entry.findChild<QPushButton*>(QStringLiteral("pushButton_Action"));
        RunStatus run;
        run.phase = phase;
        run.percent = percent;
        run.bytesPerSecond = speed;
        run.detail = detail;
        entry.showRunStatus(run);
        QCOMPARE(entry.stateText(), state);
        QCOMPARE(stateLabel->fullText(), state);
        QCOMPARE(button->text(), action);
        // isHidden() tells whether the button itself was hidden. isVisible() would be false in
        // each row, because the tile is never shown.
        QCOMPARE(button->isHidden(), action.isEmpty());
        // Ties the label to the behaviour: the action reported by the tile must carry the same
        // name as its button.
        QCOMPARE(ActionText(entry.mainAction()), action);

        // When the run is over the tile shows the game again.
        entry.showRunStatus(RunStatus());
        // The expected text comes from DescribeTile() with the same record and flag, so the idle
        // wording is not repeated here. An idle tile has an action in each row, hence the visible
        // button below.
        QCOMPARE(entry.stateText(), DescribeTile(info, incomplete, RunStatus()).state);
        QVERIFY(!button->isHidden());
    }

    // Every text of the tile and the hint of an empty list reach 4.5:1
    // against what they stand on, in light and dark palettes, installed
    // or not; installed tiles look different from the others.
    void contrast_data()
    {
        QTest::addColumn<QPalette>("palette");
        QTest::newRow("light") << lightPalette();
        QTest::newRow("dark") << darkPalette();
        QTest::newRow("pale highlight, grey text") << paleHighlightPalette();
    }
    void contrast()
    {
        QFETCH(QPalette, palette);
        for (bool installed : {false, true}) {
            GameEntry entry(game(QStringLiteral("T"), QString(), QByteArray(), installed),
                            QStringLiteral("Launch"), nullptr);
            // The palette arrives after construction, so the colours read below are right only if
            // the tile works them out again when its palette changes.
            entry.setPalette(palette);
            auto* frame = entry.findChild<QFrame*>(QStringLiteral("frame"));
            auto* title = entry.findChild<QLabel*>(QStringLiteral("labelTitle"));
            auto* state = entry.findChild<QLabel*>(QStringLiteral("labelState"));
            auto* action = entry.findChild<QPushButton*>(QStringLiteral("pushButton_Action"));
            const double titleRatio = ratioOf(title, QPalette::WindowText, frame, QPalette::Window);
            const double stateRatio = ratioOf(state, QPalette::WindowText, frame, QPalette::Window);
            // The button's text stands on the button's own colour and not on the panel, so both
            // roles come from the same widget.
            const double actionRatio =
                ratioOf(action, QPalette::ButtonText, action, QPalette::Button);
            QVERIFY2(titleRatio >= 4.5, qPrintable(QString::number(titleRatio)));
            QVERIFY2(stateRatio >= 4.5, qPrintable(QString::number(stateRatio)));
            QVERIFY2(actionRatio >= 4.5, qPrintable(QString::number(actionRatio)));
            // The state line is quieter than the title where the palette
            // leaves room for it.
            QVERIFY(stateRatio <= titleRatio);
        }
        // Installed and other tiles must get different panel colours under the same palette.
        QCOMPARE(Contrast::ForTile(palette, true).panel == Contrast::ForTile(palette, false).panel,
                 false);

        // The hint is measured against the list's Base colour, the background of the area it
        // appears on.
        GameTileList list(QStringLiteral("Launch"));
        list.setPalette(palette);
        auto* hint = list.findChild<QLabel*>(QStringLiteral("label_Hint"));
        const double hintRatio = Contrast::Ratio(hint->palette().color(QPalette::WindowText),
                                                 list.palette().color(QPalette::Base));
        QVERIFY2(hintRatio >= 4.5, qPrintable(QString::number(hintRatio)));
        // A disabled label would draw from the palette's disabled colours, which desktop themes
        // usually make fainter.
        QVERIFY(hint->isEnabled());
    }

    // The contrast ratio itself, at its known points.
    void contrastRatio_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        // The ratio is the lighter luminance plus 0.05 over the darker plus 0.05: for these two,
        // 1.05 / 0.05 = 21, the largest possible value. Equal colours give 1, the smallest.
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("same colour") << QColor(120, 30, 200) << QColor(120, 30, 200) << 1.0;
        QTest::newRow("grey on white, the old hint")
            << QColor(120, 120, 120) << QColor(Qt::white) << 4.42;
        // Here the lighter colour comes first, unlike in the other rows. At 4.54 the pair just
        // passes 4.5, so it also shows that Readable() leaves such a colour alone.
        QTest::newRow("order does not matter")
            << QColor(Qt::white) << QColor(118, 118, 118) << 4.54;
    }
    // Checks Ratio() against each row, then uses the same pair to check Readable(), which depends
    // on that ratio.
    void contrastRatio()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        // The expected values are rounded to two decimals, so an exact comparison would fail.
        QVERIFY2(qAbs(Contrast::Ratio(a, b) - ratio) < 0.01,
                 qPrintable(QString::number(Contrast::Ratio(a, b))));
        // Made readable, a colour reaches the minimum and moves no further
        // than it must.
        const QColor readable = Contrast::Readable(a, b);
        QVERIFY(Contrast::Ratio(readable, b) >= 4.5);
        // The rows at 21 and 4.54 must come back unchanged; those at 1.0 and 4.42 must land
        // between 4.5 and 4.7. The toRgb() matters because QColor equality also compares the
        // colour model.
        if (Contrast::Ratio(a, b) >= 4.5)
            QCOMPARE(readable, a.toRgb());
        else
            QVERIFY(Contrast::Ratio(readable, b) < 4.7);
    }

    // Titles and descriptions of any length: the label lays out a bounded
    // prefix on one line, the tips are bounded, the tile keeps its width.
    void longTexts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        // 1048576 letters without a blank, so there is no place at which a line could be broken.
        const QString mib = QString(1 << 20, QLatin1Char('w'));
        QTest::newRow("short") << "Moon Base"
                               << "A game.";
        QTest::newRow("a line more than fits")
            << QString(QStringLiteral("Long Title ")).repeated(30) << "";
        QTest::newRow("1 MiB title of one word") << mib << "";
        QTest::newRow("1 MiB title of lines")
            << QString(QStringLiteral("line\n")).repeated(200000) << "";
        QTest::newRow("1 MiB description") << "T" << mib;
        // Strains both limits on the label's tip, characters and lines, with text that looks like
        // markup.
        QTest::newRow("description of many lines")
            << "T" << QString(QStringLiteral("<b>x</b>\n")).repeated(100000);
    }
    // The label's checks run at a real width, because what fits depends on the font and on the
    // space the layout gives.
    void longTexts()
    {
        QFETCH(QString, title);
        QFETCH(QString, description);
        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        auto* entry = new GameEntry(game(title, description), QStringLiteral("Download"), &holder);
        layout->addWidget(entry);
        holder.resize(420, 80);
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));

        auto* label = entry->findChild<ElidedLabel*>(QStringLiteral("labelTitle"));
        auto* button = entry->findChild<QPushButton*>(QStringLiteral("pushButton"));
        QVERIFY(entry->width() <= holder.width());
        QVERIFY(!label->text().contains(QLatin1Char('\n')));
        // The extra one is the ellipsis that follows the longest prefix allowed.
        QVERIFY(label->text().size() <= ElidedLabel::kMaxShownChars + 1);
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->width());
        // The label shows line breaks as blanks, so "line\nline" has to be compared as "line
        // line".
        QString flat = title;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // A cut text is compared without its ellipsis. An uncut one must equal the title itself,
        // which suits the rows short enough to fit, as they hold no line breaks.
        if (label->isElided())
            QVERIFY(flat.startsWith(label->text().chopped(1)));
        else
            QCOMPARE(label->text(), title);
        // Tips are bounded, and a short text is kept whole.
        QVERIFY(button->toolTip().size() <= 2100);
        QVERIFY(label->toolTip().size() <= 12000);
        QVERIFY(label->toolTip().count(QLatin1Char('\n')) <= 40);
        if (title.size() < 100)
            QCOMPARE(button->toolTip(), QStringLiteral("Download ") + title);
        // Renders the tile, so that painting these texts is exercised too. The picture is not
        // looked at.
        entry->grab();
    }

    void icon_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("shown");
        // The icon has to be red, because icon() recognises it by that colour.
        const QByteArray png = TestDb::PngIcon(16);
        QTest::newRow("png") << png << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("text") << QByteArray("not an image") << false;
        QTest::newRow("truncated png") << png.left(png.size() / 2) << false;
        // The first 8 bytes are the PNG signature: the format is recognisable, but no image
        // follows.
        QTest::newRow("png header only") << png.left(8) << false;
        QTest::newRow("zeros") << QByteArray(4096, '\0') << false;
    }
    void icon()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, shown);
        GameEntry entry(game(QStringLiteral("T"), QString(), bytes), QStringLiteral("Download"),
                        nullptr);
        auto* button = entry.findChild<QPushButton*>(QStringLiteral("pushButton"));
        // An icon that cannot be shown gives way to a drawn placeholder, so
        // the button is still a visible target.
        QCOMPARE(entry.hasPlaceholderIcon(), !shown);
        QVERIFY(!button->icon().isNull());
        const QImage drawn = button->icon().pixmap(QSize(64, 64)).toImage();
        // The sample point follows the size of the picture received, since an icon may return a
        // smaller one than asked for: (32, 16) in a 64 x 64 picture, (8, 4) in a 16 x 16 one. The
        // placeholder must not be red at that spot.
        const QColor centre = drawn.pixelColor(drawn.width() / 2, drawn.height() / 4);
        QCOMPARE(centre == QColor(Qt::red), shown);
        QVERIFY(button->isEnabled());
        QCOMPARE(button->toolTip(), QStringLiteral("Download T"));
        QVERIFY(button->text().isEmpty());
    }
};

// Widgets need a QApplication, which this macro creates. The include after it is needed because a
// class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestGameEntry)
#include "tst_gameentry.moc"
