// Library rows a hostile server can send to the tiles: titles and
// descriptions written as markup that points at local files, and icons
// that are small files but huge pictures. The window shows them as text
// and placeholders, and its memory stays bounded while it does.
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/windowfixture.h"
#include "tiles/elidedlabel.h"
#include "tiles/gameentry.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <memory>

namespace {

// Resident memory of the process in MiB, as the kernel counts it.
double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray solidPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    return png(image);
}

// A BMP header that declares a picture of width x height and holds none.
QByteArray bmpHeader(qint32 width, qint32 height)
{
    QByteArray bytes(54, '\0');
    auto put32 = [&bytes](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xff);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, quint32(width));
    put32(22, quint32(height));
    bytes[26] = 1;
    bytes[28] = 32;
    return bytes;
}

// What a rich-text tool tip or label would draw: its text with markup
// taken as markup. For text shown as itself, this is the text.
QString asRendered(const QString& shown, Qt::TextFormat format)
{
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(shown)))
        return shown;
    QTextDocument document;
    document.setHtml(shown);
    return document.toPlainText();
}

// A picture file in the working directory that markup could point at: if
// anything loaded it, memory would grow by its size unpacked (~120 MiB).
QString bigPictureFile()
{
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("big.png"));
    TestDb::WriteFile(path, solidPng(5600, 5600));
    return path;
}

} // namespace

class TestHostileTiles : public QObject
{
    Q_OBJECT

private slots:
    // Titles and descriptions are shown as the characters they hold, on
    // the label, in both tool tips and in the question; nothing in them
    // makes Qt read a local file.
    void markupIsText_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        const QString img = QStringLiteral("<img src=\"%1\">");
        QTest::newRow("title is an image of a local file") << img << "plain";
        QTest::newRow("description is an image of a local file") << "Plain" << img;
        QTest::newRow("image of a device") << "<img src=\"/dev/zero\">"
                                           << "<img src='file:///dev/urandom' width=9999>";
        QTest::newRow("markup with entities") << "<b>Bold</b> &amp; <i>x</i>"
                                              << "a &lt; b\n<table><tr><td>c</td></tr></table>";
        QTest::newRow("style sheet import") << "<style>@import url(%1);</style>Title"
                                            << "<link rel=stylesheet href=\"%1\">";
    }
    void markupIsText()
    {
        QFETCH(QString, title);
        QFETCH(QString, description);
        ScopedWorkDir work;
        const QString file = bigPictureFile();
        title.replace(QStringLiteral("%1"), file);
        description.replace(QStringLiteral("%1"), file);

        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{title, QStringLiteral("U1"), QStringLiteral("nick"), QVariant(),
                               description.toUtf8()}});
        PortalSettings settings;
        auto window = std::make_unique<MainWindow>(&settings);
        const double before = residentMiB();
        window->show();
        QVERIFY(WindowFixture::Rebuild(*window));
        GameEntry* tile = window->availableList()->tileAt(0);
        QVERIFY(tile);

        auto* label = tile->findChild<QLabel*>(QStringLiteral("labelTitle"));
        auto* button = tile->findChild<QPushButton*>(QStringLiteral("pushButton"));
        // Shown as its characters, as much of them as fits.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(qobject_cast<ElidedLabel*>(label)->fullText(), title);
        QVERIFY(title.startsWith(label->text()) || title.startsWith(label->text().chopped(1)));
        QCOMPARE(asRendered(button->toolTip(), Qt::AutoText), QStringLiteral("Download ") + title);
        QCOMPARE(asRendered(label->toolTip(), Qt::AutoText), description);

        // Painted, and the tool tips laid out as Qt would show them.
        window->grab();
        for (const QString& tip : {label->toolTip(), button->toolTip()}) {
            QLabel shown;
            shown.setText(tip);
            shown.adjustSize();
            shown.grab();
        }
        const double grown = residentMiB() - before;
        QVERIFY2(grown < 60, qPrintable(QStringLiteral("%1 MiB").arg(grown)));
    }

    // Titles and descriptions of megabytes: the window lists them, and
    // typing in the filter narrows them, while the text any tile lays out
    // stays bounded (a whole megabyte word-wrapped held the GUI thread for
    // seconds).
    void megabyteTexts_data()
    {
        QTest::addColumn<int>("games");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        const QString mib = QString(1 << 20, QLatin1Char('m'));
        QTest::newRow("five games with 1 MiB titles") << 5 << mib << "";
        QTest::newRow("1 MiB titles of short words")
            << 5 << QString(QStringLiteral("moon ")).repeated(1 << 18) << "";
        QTest::newRow("1 MiB descriptions of lines")
            << 5 << "moon" << QString(QStringLiteral("a line\n")).repeated(150000);
    }
    void megabyteTexts()
    {
        QFETCH(int, games);
        QFETCH(QString, title);
        QFETCH(QString, description);
        ScopedWorkDir work;
        QList<TestDb::GameRow> rows;
        for (int i = 0; i < games; ++i)
            rows.append({title + QString::number(i), QStringLiteral("U%1").arg(i),
                         QStringLiteral("nick"), QVariant(), description.toUtf8()});
        TestDb::WriteLibrary(QStringLiteral("library.db"), rows);
        WindowFixture fixture;
        QVERIFY(fixture.open());
        MainWindow& window = *fixture;
        QCOMPARE(window.availableList()->count(), games);

        auto* filter = window.findChild<QLineEdit*>(QStringLiteral("lineEdit_Filter"));
        for (const QString& typed : {QString(), QStringLiteral("m")}) {
            filter->setText(typed);
            window.grab();
            const QList<GameEntry*> tiles = window.availableList()->tiles();
            QVERIFY(!tiles.isEmpty());
            for (GameEntry* tile : tiles) {
                auto* label = tile->findChild<ElidedLabel*>(QStringLiteral("labelTitle"));
                QVERIFY(label->text().size() <= ElidedLabel::kMaxShownChars + 1);
                QVERIFY(label->toolTip().size() < 12000);
                for (QPushButton* button : tile->findChildren<QPushButton*>())
                    QVERIFY(button->toolTip().size() < 2500);
            }
        }
    }

    // Icons are decoded scaled to the tile while they are read; a picture
    // larger than an icon can need, however small its file, is refused
    // and the tile shows its placeholder. Memory stays bounded either way.
    void icons_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("decoded"); // empty: refused
        QTest::newRow("64 x 64") << solidPng(64, 64) << QSize(64, 64);
        QTest::newRow("small, kept small") << solidPng(16, 16) << QSize(16, 16);
        QTest::newRow("large, scaled down") << solidPng(600, 300) << QSize(64, 32);
        QTest::newRow("a thin ribbon") << solidPng(2000, 4) << QSize(64, 1);
        QTest::newRow("5600 x 5600 in a small file") << solidPng(5600, 5600) << QSize();
        QTest::newRow("20000 x 1") << solidPng(20000, 1) << QSize();
        QTest::newRow("BMP header of 30000 x 30000") << bmpHeader(30000, 30000) << QSize();
        QTest::newRow("BMP header of negative size") << bmpHeader(-5, 70000) << QSize();
        QTest::newRow("not a picture") << QByteArray("<img src=\"/dev/zero\">") << QSize();
    }
    void icons()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, decoded);
        const double before = residentMiB();

        const QImage image = DecodeTileIcon(bytes, QSize(64, 64));
        QCOMPARE(image.isNull() ? QSize() : image.size(), decoded.isEmpty() ? QSize() : decoded);

        GameInfo info;
        info.title = QStringLiteral("Huge");
        info.uuid = QStringLiteral("U1");
        info.nickname = QStringLiteral("nick");
        info.icon = bytes;
        GameEntry tile(info, QStringLiteral("Download"), nullptr);
        auto* button = tile.findChild<QPushButton*>(QStringLiteral("pushButton"));
        QCOMPARE(tile.hasPlaceholderIcon(), decoded.isEmpty());
        // Either way the button shows something to click.
        QVERIFY(!button->icon().isNull());
        tile.grab();
        const double grown = residentMiB() - before;
        QVERIFY2(grown < 40, qPrintable(QStringLiteral("%1 MiB").arg(grown)));
    }
};

QTEST_MAIN(TestHostileTiles)
#include "tst_hostiletiles.moc"
