#include "support/testdb.h"
#include "tiles/gameentry.h"

#include <QBuffer>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace {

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

} // namespace

class TestGameEntry : public QObject
{
    Q_OBJECT

private slots:
    // The object names and settings of the form are what the window, the
    // actions and the tests find the tile's parts by.
    void form()
    {
        GameEntry entry(game(QStringLiteral("T")), QStringLiteral("Launch"), nullptr);
        QCOMPARE(entry.objectName(), QStringLiteral("GameEntry"));
        QCOMPARE(entry.windowTitle(), QStringLiteral("Form"));
        QCOMPARE(entry.minimumSize(), QSize(310, 68));
        QCOMPARE(entry.maximumSize(), QSize(16777215, 68));
        QVERIFY(!entry.autoFillBackground());
        QVERIFY(entry.styleSheet().isEmpty());

        auto* row = entry.findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
        auto* button = entry.findChild<QPushButton*>(QStringLiteral("pushButton"));
        auto* frame = entry.findChild<QFrame*>(QStringLiteral("frame"));
        auto* column = entry.findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
        auto* label = entry.findChild<QLabel*>(QStringLiteral("labelTitle"));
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
        QCOMPARE(button->contextMenuPolicy(), Qt::CustomContextMenu);
        // The tile, not its button, is the stop of the keyboard focus.
        QCOMPARE(entry.focusPolicy(), Qt::StrongFocus);
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);

        QCOMPARE(frame->parentWidget(), &entry);
        QCOMPARE(frame->minimumSize(), QSize(225, 0));
        QVERIFY(!frame->autoFillBackground());
        QCOMPARE(frame->styleSheet(), QStringLiteral("background-color:rgb(170, 170, 127);"));
        QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
        QCOMPARE(frame->frameShadow(), QFrame::Raised);
        QCOMPARE(frame->layout(), column);
        QCOMPARE(column->contentsMargins(), QMargins(2, 2, 2, 2));
        QCOMPARE(column->count(), 1);

        QCOMPARE(label->parentWidget(), frame);
        QCOMPARE(column->itemAt(0)->widget(), label);
        QCOMPARE(label->font().pointSize(), 14);
        QVERIFY(label->wordWrap());
        // The title comes from the server and is never taken as markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("buttonTip");
        QTest::addColumn<QString>("labelTip");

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
        QTest::newRow("empty title and description") << ""
                                                     << "" << true << "Launch"
                                                     << "Launch " << pre;
    }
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
        QCOMPARE(label->text(), title);
        QCOMPARE(label->toolTip(), labelTip);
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
        const QString longTitle = QString(QStringLiteral("Long Title ")).repeated(30);
        QTest::newRow("narrow") << 100 << 40 << "T";
        QTest::newRow("minimum") << 314 << 72 << "T";
        QTest::newRow("wide and tall") << 1200 << 600 << "T";
        QTest::newRow("long title, narrow") << 320 << 300 << longTitle;
        QTest::newRow("long title, wide") << 900 << 300 << longTitle;
    }
    void geometry()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, title);

        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        layout->setContentsMargins(2, 2, 2, 2);
        auto* entry = new GameEntry(game(title), QStringLiteral("Download"), &holder);
        layout->addWidget(entry);
        holder.resize(width, height);
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));

        auto* button = entry->findChild<QPushButton*>(QStringLiteral("pushButton"));
        auto* frame = entry->findChild<QFrame*>(QStringLiteral("frame"));
        QCOMPARE(entry->height(), 68);
        QVERIFY2(entry->width() >= 310, qPrintable(QString::number(entry->width())));
        QVERIFY(entry->width() <= qMax(holder.width() - 4, 310));
        QCOMPARE(button->size(), QSize(64, 64));
        QVERIFY(frame->width() >= 225);
    }

    void icon_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("shown");
        const QByteArray png = TestDb::PngIcon(16);
        QTest::newRow("png") << png << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("text") << QByteArray("not an image") << false;
        QTest::newRow("truncated png") << png.left(png.size() / 2) << false;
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
        const QColor centre = drawn.pixelColor(drawn.width() / 2, drawn.height() / 4);
        QCOMPARE(centre == QColor(Qt::red), shown);
        QVERIFY(button->isEnabled());
        QCOMPARE(button->toolTip(), QStringLiteral("Download T"));
        QVERIFY(button->text().isEmpty());
    }
};

QTEST_MAIN(TestGameEntry)
#include "tst_gameentry.moc"
