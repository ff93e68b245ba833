#include "base/platform.h"
#include "download/gamedownload.h"
#include "library/mainwindow.h"

#include "support/dialoglines.h"
#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString kFinished = QStringLiteral("Download finished.");
const QString kClientInfo = QStringLiteral("Gathering client download info...");
const QString kGameInfo = QStringLiteral("Gathering game download info...");
const QString kParsing = QStringLiteral("Parsing game download info...");
const QString kManifestLine = QStringLiteral("Downloading nick/patch.db");
const int kHere = int(CurrentPlatform());
const QString kClient = QStringLiteral("client_%1_1_0").arg(PlatformName(CurrentPlatform()));
// A run of these few small files ends well within this; a broken build
// fails fast instead of waiting long.
const int kRunTimeout = 5000;

QString Verified(const QString& path)
{
    return QStringLiteral("Verified ") + path;
}
QString Fetched(const QString& path)
{
    return QStringLiteral("Downloading %1: 100%").arg(path);
}
QString NotSaved(const QString& path)
{
    return QStringLiteral("Failed to save file ") + path;
}

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

QListWidget* List(const GameDownload& dialog)
{
    return dialog.findChild<QListWidget*>(QStringLiteral("listWidget"));
}

QPushButton* Button(const GameDownload& dialog, QDialogButtonBox::StandardButton which)
{
    return dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(which);
}

QStringList Lines(const QWidget& dialog)
{
    return DialogLines(dialog);
}

QString LastLine(const GameDownload& dialog)
{
    return Lines(dialog).value(Lines(dialog).size() - 1);
}

// Every text the list shows, in order: appended lines and each rewrite of
// a line, from the moment it is attached.
class LineHistory
{
public:
    explicit LineHistory(const GameDownload& dialog) : list(List(dialog))
    {
        for (int row = 0; row < list->count(); ++row)
            texts << list->item(row)->text();
        QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list,
                         [this](const QModelIndex&, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 texts << list->item(row)->text();
                         });
        QObject::connect(
            list->model(), &QAbstractItemModel::dataChanged, list,
            [this](const QModelIndex& topLeft) { texts << list->item(topLeft.row())->text(); });
    }

    QStringList texts;

    // The percentages shown for path, in order.
    QList<int> percentages(const QString& path) const
    {
        QList<int> values;
        const QRegularExpression pattern(
            QStringLiteral("^Downloading %1: (\\d+)%$").arg(QRegularExpression::escape(path)));
        for (const QString& text : texts) {
            const QRegularExpressionMatch match = pattern.match(text);
            if (match.hasMatch())
                values << match.captured(1).toInt();
        }
        return values;
    }

private:
    QListWidget* list;
};

// One game served by the in-process HTTP server, a main window whose
// settings point at it, and a plain widget inside that window standing in
// for the game's tile.
class Fixture
{
public:
    Fixture()
    {
        // The base address names a port of its own; every request must
        // still use the web port setting.
        settings.strWebUrl = "http://127.0.0.1:9";
        settings.nWebPort = server.port();
        window = std::make_unique<MainWindow>(&settings);
        tile = new QWidget(window.get());
        game.title = QStringLiteral("Game");
        game.uuid = QStringLiteral("U1");
        game.nickname = QStringLiteral("nick");
        QDir().mkpath(QStringLiteral("srv"));
        server.serveFolder(QDir::current().absoluteFilePath(QStringLiteral("srv")));
    }

    void publish(const QString& path, const QByteArray& content)
    {
        TestDb::WriteFile(QStringLiteral("srv/") + path, content);
    }

    void publishManifest(const QList<TestDb::FileRow>& files,
                         const QList<TestDb::EditableRow>& editable = {})
    {
        TestDb::WriteManifest(QStringLiteral("srv/nick/patch.db"), files, editable);
    }

    // library.db with the game on client build 1.0, in the working
    // directory where the download reads it.
    void openLibrary(const QList<TestDb::ClientRow>& clients)
    {
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{"Game", "U1", "nick", QVariant(), "", 1, 0}}, clients);
    }

    std::unique_ptr<GameDownload> start(DownloadMode mode, bool closeWhenFinished = false)
    {
        return std::make_unique<GameDownload>(&game, &settings, mode, closeWhenFinished, tile);
    }

    TestHttpServer server;
    PortalSettings settings;
    std::unique_ptr<MainWindow> window;
    QWidget* tile = nullptr;
    GameInfo game;
};

// The published game used by the line-sequence cases: two client files and
// three game files, one of them editable.
struct Published
{
    QMap<QString, QByteArray> client{{"kel_client", "#!/bin/sh\necho client\n"},
                                     {"lib/a.so", QByteArray(700, 's')}};
    QMap<QString, QByteArray> files{
        {"game.kel", "marker"}, {"data/a.pak", QByteArray(3000, 'p')}, {"cfg.ini", "volume=5\n"}};

    void publish(Fixture& fixture) const
    {
        QList<TestDb::ClientRow> clientRows;
        for (auto it = client.begin(); it != client.end(); ++it) {
            fixture.publish(kClient + "/" + it.key(), it.value());
            clientRows.append(
                {kClient, kClient + "/" + it.key(), TestDb::Md5(it.value()), it.value().size()});
        }
        fixture.openLibrary(clientRows);
        // Manifest rows in this order: game.kel, data/a.pak, cfg.ini.
        QList<TestDb::FileRow> rows;
        for (const char* name : {"game.kel", "data/a.pak", "cfg.ini"}) {
            const QByteArray content = files.value(QString::fromLatin1(name));
            fixture.publish(QStringLiteral("nick/") + name, content);
            rows.append({name, TestDb::Md5(content).toUpper(), content.size(), kHere});
        }
        rows.append({"game.kel", "0123", 1, kHere == 1 ? 2 : 1}); // another system's row
        fixture.publishManifest(rows, {{"cfg.ini", kHere}});
    }
};

} // namespace

class TestGameDownload : public QObject
{
    Q_OBJECT

private slots:
    void form()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publishManifest({});
        auto dialog = fixture.start(DownloadMode::Patch);
        QCOMPARE(dialog->objectName(), QStringLiteral("GameDownload"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Downloading Game"));
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->size(), QSize(480, 320));
        QCOMPARE(dialog->contextMenuPolicy(), Qt::NoContextMenu);
        QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(List(*dialog)->editTriggers(), QAbstractItemView::NoEditTriggers);
        auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QCOMPARE(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QVERIFY(box->centerButtons());
        QVERIFY(dialog->findChild<QLayout*>(QStringLiteral("verticalLayout")));
        QVERIFY(!Button(*dialog, QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(Button(*dialog, QDialogButtonBox::Cancel)->isEnabled());
        QVERIFY(QFileInfo(QStringLiteral("U1")).isDir());
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Downloading Game"));
    }

    // A repair says so in its title; download and patch keep theirs.
    void title_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("title");
        QTest::newRow("download") << int(DownloadMode::Download) << "Downloading Game";
        QTest::newRow("patch") << int(DownloadMode::Patch) << "Downloading Game";
        QTest::newRow("repair") << int(DownloadMode::Repair) << "Repairing Game";
    }
    void title()
    {
        QFETCH(int, mode);
        QFETCH(QString, title);
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publishManifest({});
        fixture.openLibrary({});
        auto dialog = fixture.start(DownloadMode(mode));
        QCOMPARE(dialog->windowTitle(), title);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QCOMPARE(dialog->windowTitle(), title);
    }

    // While a file is fetched, the files verified after it add lines below
    // its own; the list keeps the file in progress in view.
    void listFollowsFileInProgress()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.settings.nConnections = 1;
        QList<TestDb::FileRow> rows{{"a.pak", TestDb::Md5("abc"), 100000, kHere}};
        for (int i = 0; i < 60; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            TestDb::WriteFile(QStringLiteral("U1/nick/") + name, "same");
            rows.append({name, TestDb::Md5("same"), 4, kHere});
        }
        fixture.publishManifest(rows);
        fixture.server.setStall(QStringLiteral("nick/a.pak"), 100000);

        auto dialog = fixture.start(DownloadMode::Patch);
        dialog->show();
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), Verified("nick/f59.txt"), kRunTimeout);
        QListWidget* list = List(*dialog);
        const QList<QListWidgetItem*> current =
            list->findItems(QStringLiteral("Downloading nick/a.pak"), Qt::MatchStartsWith);
        QCOMPARE(current.size(), 1);
        QVERIFY(list->verticalScrollBar()->maximum() > 0); // more lines than fit
        QVERIFY(list->visualItemRect(current.first()).intersects(list->viewport()->rect()));
        dialog.reset();
    }

    void lineSequence_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("onDisk"); // missing, present, mix
        QTest::addColumn<QStringList>("lines");

        const QStringList missingGame{kGameInfo,
                                      kManifestLine,
                                      kParsing,
                                      Fetched("nick/data/a.pak"),
                                      Fetched("nick/cfg.ini"),
                                      Fetched("nick/game.kel"),
                                      kFinished};
        const QStringList missing =
            QStringList{kClientInfo, Fetched("kel_client"), Fetched("lib/a.so")} + missingGame;
        const QStringList presentGame{kGameInfo,
                                      kManifestLine,
                                      kParsing,
                                      Verified("nick/data/a.pak"),
                                      Verified("nick/cfg.ini"),
                                      Verified("nick/game.kel"),
                                      kFinished};
        const QStringList present =
            QStringList{kClientInfo, Verified("kel_client"), Verified("lib/a.so")} + presentGame;
        // Mix: kel_client good, lib/a.so missing, game.kel differs, a.pak
        // good, cfg.ini changed by the user (editable, so kept in patch runs).
        // The marker game.kel always comes last: the game is installed only
        // once every other file is in place.
        const QStringList mix{kClientInfo,
                              Verified("kel_client"),
                              Fetched("lib/a.so"),
                              kGameInfo,
                              kManifestLine,
                              kParsing,
                              Verified("nick/data/a.pak"),
                              Fetched("nick/cfg.ini"),
                              Fetched("nick/game.kel"),
                              kFinished};
        const QStringList mixPatch{kGameInfo,
                                   kManifestLine,
                                   kParsing,
                                   Verified("nick/data/a.pak"),
                                   Verified("nick/cfg.ini"),
                                   Fetched("nick/game.kel"),
                                   kFinished};

        QTest::newRow("download, missing") << int(DownloadMode::Download) << "missing" << missing;
        QTest::newRow("download, present") << int(DownloadMode::Download) << "present" << present;
        QTest::newRow("download, mix") << int(DownloadMode::Download) << "mix" << mix;
        QTest::newRow("repair, missing") << int(DownloadMode::Repair) << "missing" << missing;
        QTest::newRow("repair, present") << int(DownloadMode::Repair) << "present" << present;
        QTest::newRow("repair, mix") << int(DownloadMode::Repair) << "mix" << mix;
        QTest::newRow("patch, missing") << int(DownloadMode::Patch) << "missing" << missingGame;
        QTest::newRow("patch, present") << int(DownloadMode::Patch) << "present" << presentGame;
        QTest::newRow("patch, mix") << int(DownloadMode::Patch) << "mix" << mixPatch;
    }
    void lineSequence()
    {
        QFETCH(int, mode);
        QFETCH(QString, onDisk);
        QFETCH(QStringList, lines);
        ScopedWorkDir work;
        Fixture fixture;
        const Published published;
        published.publish(fixture);

        const QByteArray userChange = "volume=11\n";
        if (onDisk != QLatin1String("missing")) {
            for (auto it = published.client.begin(); it != published.client.end(); ++it)
                TestDb::WriteFile("U1/" + it.key(), it.value());
            for (auto it = published.files.begin(); it != published.files.end(); ++it)
                TestDb::WriteFile("U1/nick/" + it.key(), it.value());
            // An old manifest with other content: it is always fetched anew.
            TestDb::WriteFile(QStringLiteral("U1/nick/patch.db"), "old manifest");
        }
        if (onDisk == QLatin1String("mix")) {
            QFile::remove(QStringLiteral("U1/lib/a.so"));
            TestDb::WriteFile(QStringLiteral("U1/nick/game.kel"), "damaged");
            TestDb::WriteFile(QStringLiteral("U1/nick/cfg.ini"), userChange);
        }

        auto dialog = fixture.start(DownloadMode(mode));
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QCOMPARE(Lines(*dialog), lines);
        QVERIFY(Button(*dialog, QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(!Button(*dialog, QDialogButtonBox::Cancel)->isEnabled());

        // What is on disk afterwards matches what the server publishes,
        // apart from the user's change to an editable file in a patch run.
        if (DownloadMode(mode) != DownloadMode::Patch) {
            for (auto it = published.client.begin(); it != published.client.end(); ++it)
                QCOMPARE(TestDb::ReadFile("U1/" + it.key()), it.value());
        }
        for (auto it = published.files.begin(); it != published.files.end(); ++it) {
            const bool kept = DownloadMode(mode) == DownloadMode::Patch &&
                              onDisk == QLatin1String("mix") &&
                              it.key() == QLatin1String("cfg.ini");
            QCOMPARE(TestDb::ReadFile("U1/nick/" + it.key()), kept ? userChange : it.value());
        }
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/patch.db")),
                 TestDb::ReadFile(QStringLiteral("srv/nick/patch.db")));
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());

        const QList<TestHttpServer::Request> requests = fixture.server.requests();
        QVERIFY(!requests.isEmpty());
        for (const TestHttpServer::Request& request : requests) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.header("User-Agent"), QByteArray("KEL Vevide"));
        }
        QCOMPARE(fixture.server.requestCount(QStringLiteral("nick/patch.db")), 1);
    }

    // One game file, fetched against each way a server can misbehave; what
    // the user sees and what is on disk afterwards.
    void transferFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("published"); // what the manifest's digest describes
        QTest::addColumn<bool>("older");           // an older file lies at the path
        QTest::addColumn<QString>("networkError"); // the error line shown, if any
        QTest::addColumn<bool>("stored");

        const QByteArray body(1000, 'b');
        QTest::newRow("good, replaces older") << "good" << body << true << "" << true;
        QTest::newRow("no length announced") << "no length" << body << false << "" << true;
        QTest::newRow("empty file") << "good" << QByteArray() << false << "" << true;
        QTest::newRow("404 with a body") << "404" << body << true << "Network Error: 203" << false;
        QTest::newRow("404, nothing older")
            << "404" << body << false << "Network Error: 203" << false;
        QTest::newRow("cut connection") << "cut" << body << true << "Network Error: 2" << false;
        QTest::newRow("closed without answer")
            << "close" << body << true << "Network Error: 2" << false;
        QTest::newRow("wrong bytes") << "wrong" << body << true << "" << false;
        QTest::newRow("redirect") << "redirect" << body << true << "" << false;
        QTest::newRow("larger than size") << "larger" << body << true << "" << false;
    }
    void transferFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, published);
        QFETCH(bool, older);
        QFETCH(QString, networkError);
        QFETCH(bool, stored);
        ScopedWorkDir work;
        Fixture fixture;
        const QString path = QStringLiteral("nick/data/a.pak");
        fixture.publishManifest({{"data/a.pak", TestDb::Md5(published), published.size(), kHere}});
        const QByteArray olderContent = "older";
        if (older)
            TestDb::WriteFile("U1/" + path, olderContent);

        if (fault == QLatin1String("good"))
            fixture.server.setFile(path, published);
        else if (fault == QLatin1String("no length"))
            fixture.server.setNoContentLength(path, published);
        else if (fault == QLatin1String("404"))
            fixture.server.setStatus(path, 404, "<html>Not Found</html>");
        else if (fault == QLatin1String("cut"))
            fixture.server.setCutAfter(path, published, published.size() / 2);
        else if (fault == QLatin1String("close"))
            fixture.server.setCloseAtOnce(path);
        else if (fault == QLatin1String("wrong"))
            fixture.server.setFile(path, QByteArray(published.size(), 'w'));
        else if (fault == QLatin1String("redirect")) {
            fixture.server.setRedirect(path, QStringLiteral("/nick/data/b.pak"));
            fixture.server.setFile(QStringLiteral("nick/data/b.pak"), published);
        } else if (fault == QLatin1String("larger"))
            fixture.server.setFile(path, published + QByteArray(500, 'x'));

        auto dialog = fixture.start(DownloadMode::Patch);
        LineHistory history(*dialog);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);

        const QStringList lines = Lines(*dialog);
        QCOMPARE(lines.mid(0, 3), (QStringList{kGameInfo, kManifestLine, kParsing}));
        QCOMPARE(lines.last(), kFinished);
        QCOMPARE(lines.contains(NotSaved(path)), !stored);
        if (networkError.isEmpty())
            QVERIFY(history.texts.filter(QStringLiteral("Network Error")).isEmpty());
        else
            QVERIFY2(history.texts.contains(networkError), qPrintable(history.texts.join('|')));
        for (int percent : history.percentages(path))
            QVERIFY(percent <= 100);
        if (fault == QLatin1String("larger"))
            QCOMPARE(history.percentages(path).last(), 100);
        QCOMPARE(fixture.server.requestCount(QStringLiteral("nick/data/b.pak")), 0);

        const QByteArray expected =
            stored ? published : (older ? olderContent : QByteArray("<missing>"));
        QCOMPARE(TestDb::ReadFile("U1/" + path), expected);
        QCOMPARE(Entries(QStringLiteral("U1/nick/data")),
                 (stored || older) ? QStringList{QStringLiteral("a.pak")} : QStringList());
    }

    void progressRises()
    {
        ScopedWorkDir work;
        Fixture fixture;
        const QByteArray body(1000, 'q');
        const QString path = QStringLiteral("nick/a.pak");
        fixture.publishManifest({{"a.pak", TestDb::Md5(body), 1000, kHere}});
        fixture.server.setPieces(path, body, 250, 100);

        auto dialog = fixture.start(DownloadMode::Patch);
        LineHistory history(*dialog);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);

        // The manifest's size is unknown: its line never shows a percentage.
        QVERIFY(history.texts.contains(kManifestLine));
        QVERIFY(history.texts.filter(QRegularExpression("^Downloading nick/patch.db:")).isEmpty());
        // Pieces of a quarter each: the percentage climbs in quarters.
        const QList<int> shown = history.percentages(path);
        QVERIFY2(shown.size() >= 3, qPrintable(history.texts.join('|')));
        QCOMPARE(shown.last(), 100);
        for (int i = 0; i < shown.size(); ++i) {
            QVERIFY(shown[i] % 25 == 0 && shown[i] > 0);
            if (i > 0)
                QVERIFY(shown[i] > shown[i - 1]);
        }
        QCOMPARE(Lines(*dialog).mid(3), (QStringList{Fetched(path), kFinished}));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/a.pak")), body);
    }

    // With no manifest published the run still passes every stage, fetches
    // no game file and keeps the manifest it already had.
    void manifestTransferFails()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publish(QStringLiteral("nick/a.pak"), "a");
        TestDb::WriteManifest(QStringLiteral("U1/nick/patch.db"),
                              {{"a.pak", TestDb::Md5("a"), 1, kHere}});
        const QByteArray before = TestDb::ReadFile(QStringLiteral("U1/nick/patch.db"));

        auto dialog = fixture.start(DownloadMode::Patch);
        LineHistory history(*dialog);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);

        QVERIFY(history.texts.contains(QStringLiteral("Network Error: 203")));
        const QStringList lines = Lines(*dialog);
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{NotSaved("nick/patch.db"), kParsing, kFinished}));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/patch.db")), before);
        QCOMPARE(fixture.server.requestCount(QStringLiteral("nick/a.pak")), 0);
        QVERIFY(!QFile::exists(QStringLiteral("U1/nick/a.pak")));
    }

    // A manifest the run cannot use, or rows pointing outside the game
    // folder: nothing is fetched or written, and the run still ends.
    void badManifest_data()
    {
        QTest::addColumn<QByteArray>("raw"); // served as the manifest when not empty
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("inRoot"); // what the uuid folder holds afterwards
        // A manifest that is not a database is not stored at all.
        QTest::newRow("not SQLite")
            << QByteArray("<html>hello</html>")
            << QStringList{kClientInfo, kGameInfo, kManifestLine, NotSaved("nick/patch.db"),
                           kParsing,    kFinished}
            << QStringList();
        QTest::newRow("rows leaving the game folder")
            << QByteArray()
            << QStringList{kClientInfo, kGameInfo, kManifestLine, kParsing, kFinished}
            << QStringList{QStringLiteral("nick")};
    }
    void badManifest()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, inRoot);
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publish(QStringLiteral("outside.bin"), "x");
        if (!raw.isEmpty())
            fixture.publish(QStringLiteral("nick/patch.db"), raw);
        else
            fixture.publishManifest(
                {{"../outside.bin", TestDb::Md5("x"), 1, kHere},
                 {"../../outside.bin", TestDb::Md5("x"), 1, kHere},
                 {QDir::current().absoluteFilePath("abs.bin"), TestDb::Md5("x"), 1, kHere},
                 {"", TestDb::Md5("x"), 1, kHere},
                 {QVariant(), QVariant(), QVariant(), kHere}});

        auto dialog = fixture.start(DownloadMode::Download);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QCOMPARE(Lines(*dialog), lines);
        QCOMPARE(fixture.server.requests().size(), 1);
        QVERIFY(!QFile::exists(QStringLiteral("U1/outside.bin")));
        QVERIFY(!QFile::exists(QStringLiteral("outside.bin")));
        QVERIFY(!QFile::exists(QStringLiteral("abs.bin")));
        QCOMPARE(Entries(QStringLiteral("U1")), inRoot);
    }

    // Cancel and destruction while bytes are still expected leave nothing
    // at the path, no partial file with nothing in it, and no folder made
    // for the file.
    void cancelThenDestroy()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.settings.nConnections = 1; // b.pak would be fetched only after a.pak
        const QString path = QStringLiteral("nick/data/a.pak");
        fixture.publishManifest({{"data/a.pak", TestDb::Md5("abc"), 100000, kHere},
                                 {"b.pak", TestDb::Md5("b"), 1, kHere}});
        fixture.publish(QStringLiteral("nick/b.pak"), "b");
        fixture.server.setStall(path, 100000);

        auto dialog = fixture.start(DownloadMode::Patch);
        // Waits for the stalled request and its line (the request may reach
        // the server before the line reaches the dialog), or for a run that
        // ended without it (then the comparisons below fail at once).
        QTRY_VERIFY_WITH_TIMEOUT((fixture.server.requestCount(path) == 1 &&
                                  LastLine(*dialog) == QStringLiteral("Downloading ") + path) ||
                                     LastLine(*dialog) == kFinished,
                                 kRunTimeout);
        QCOMPARE(LastLine(*dialog), QStringLiteral("Downloading ") + path);
        QCOMPARE(fixture.server.requestCount(path), 1);
        dialog->show();
        Button(*dialog, QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->isVisible());
        dialog.reset();

        QVERIFY(!QFile::exists("U1/" + path));
        QCOMPARE(Entries(QStringLiteral("U1/nick")), (QStringList{QStringLiteral("patch.db")}));
        QCOMPARE(fixture.server.requestCount(QStringLiteral("nick/b.pak")), 0);
    }

    // Cancel ends the transfer in flight at once (a server without
    // validators gives nothing to continue, so nothing is kept), starts no
    // other file, and the run still reaches its end.
    void cancelKeepsRunStopped()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.settings.nConnections = 1;
        const QByteArray body(1000, 'c');
        const QString path = QStringLiteral("nick/a.pak");
        fixture.publishManifest(
            {{"a.pak", TestDb::Md5(body), 1000, kHere}, {"b.pak", TestDb::Md5("b"), 1, kHere}});
        fixture.publish(QStringLiteral("nick/b.pak"), "b");
        fixture.server.setPieces(path, body, 250, 100);

        auto dialog = fixture.start(DownloadMode::Patch);
        QTRY_VERIFY_WITH_TIMEOUT(
            LastLine(*dialog).startsWith(QStringLiteral("Downloading ") + path) ||
                LastLine(*dialog) == kFinished,
            kRunTimeout);
        QVERIFY(LastLine(*dialog).startsWith(QStringLiteral("Downloading ") + path));
        Button(*dialog, QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QVERIFY(!QFile::exists("U1/" + path));
        QCOMPARE(Entries(QStringLiteral("U1/nick")), QStringList{QStringLiteral("patch.db")});
        QCOMPARE(fixture.server.requestCount(QStringLiteral("nick/b.pak")), 0);
        QVERIFY(!QFile::exists(QStringLiteral("U1/nick/b.pak")));
    }

    // A run that left files out says how many and why below the list, and
    // Retry runs it again: once the file is published, all is in place.
    void summaryAndRetry()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publishManifest({{"a.pak", TestDb::Md5("a"), 1, kHere}});
        auto dialog = fixture.start(DownloadMode::Patch);
        auto* summary = dialog->findChild<QLabel*>(QStringLiteral("label_Summary"));
        auto* retry = dialog->findChild<QPushButton*>(QStringLiteral("retryButton"));
        dialog->show();
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QVERIFY(!dialog->succeeded());
        QVERIFY(summary->isVisible());
        QVERIFY2(summary->text().startsWith(
                     QStringLiteral("1 file was not stored: 1 not found on the server.")),
                 qPrintable(summary->text()));
        QVERIFY(retry->isVisible());
        // After a failure Enter tries again: Retry is the default, not OK.
        QVERIFY(retry->isDefault());
        QVERIFY(!Button(*dialog, QDialogButtonBox::Ok)->isDefault());

        fixture.publish(QStringLiteral("nick/a.pak"), "a");
        QTest::keyClick(dialog.get(), Qt::Key_Return);
        QVERIFY(!retry->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(dialog->succeeded(), kRunTimeout);
        QCOMPARE(LastLine(*dialog), kFinished);
        QCOMPARE(Lines(*dialog).count(kFinished), 2);
        QCOMPARE(summary->text(),
                 QStringLiteral("All files are in place: 0 verified, 2 downloaded."));
        QVERIFY(!retry->isVisible());
        QVERIFY(Button(*dialog, QDialogButtonBox::Ok)->isDefault());
        QVERIFY(dialog->isVisible());
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/a.pak")), QByteArray("a"));
    }

    // The summary below the list takes room from it after the list has
    // scrolled to its last line: the end of the run must be in view all
    // the same, "Download finished." included.
    void lastLineInViewAfterSummary()
    {
        ScopedWorkDir work;
        Fixture fixture;
        QList<TestDb::FileRow> rows;
        for (int i = 0; i < 40; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            TestDb::WriteFile(QStringLiteral("U1/nick/") + name, "same");
            rows.append({name, TestDb::Md5("same"), 4, kHere});
        }
        // Five files the server does not have: a summary of several lines.
        for (int i = 0; i < 5; ++i)
            rows.append({QStringLiteral("missing%1.pak").arg(i), TestDb::Md5("m"), 1, kHere});
        fixture.publishManifest(rows);
        auto dialog = fixture.start(DownloadMode::Patch);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto* summary = dialog->findChild<QLabel*>(QStringLiteral("label_Summary"));
        QTRY_VERIFY_WITH_TIMEOUT(summary->isVisible(), kRunTimeout);
        QListWidget* list = List(*dialog);
        QCOMPARE(LastLine(*dialog), kFinished);
        QVERIFY(list->verticalScrollBar()->maximum() > 0); // more lines than fit
        QListWidgetItem* last = list->item(list->count() - 1);
        QTRY_VERIFY(list->viewport()->rect().contains(list->visualItemRect(last)));
    }

    void closeWhenFinished_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("closes itself") << true;
        QTest::newRow("waits for OK") << false;
    }
    void closeWhenFinished()
    {
        QFETCH(bool, close);
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publishManifest({});
        auto dialog = fixture.start(DownloadMode::Patch, close);
        if (close) {
            // exec() as the callers run it; the timer only keeps a broken
            // build from hanging the test.
            QTimer::singleShot(kRunTimeout, dialog.get(), &QDialog::reject);
            QCOMPARE(dialog->exec(), int(QDialog::Accepted));
            QCOMPARE(LastLine(*dialog), kFinished);
            return;
        }
        dialog->show();
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
        QVERIFY(dialog->isVisible());
        QVERIFY(Button(*dialog, QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(!Button(*dialog, QDialogButtonBox::Cancel)->isEnabled());
        Button(*dialog, QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(!dialog->isVisible());
    }

    // A run that finishes inside the constructor (a stopped mode) must
    // still let exec() return.
    void closeWhenFinishedBeforeExec()
    {
        ScopedWorkDir work;
        Fixture fixture;
        GameDownload dialog(&fixture.game, &fixture.settings, DownloadMode::None, true,
                            fixture.tile);
        QCOMPARE(Lines(dialog), QStringList{kFinished});
        QTimer::singleShot(kRunTimeout, &dialog, &QDialog::reject);
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(fixture.server.requests().size(), 0);
    }

    // Without settings no server is known: the run reports every file it
    // would have to fetch as not stored and still reaches its end.
    void noSettings()
    {
        ScopedWorkDir work;
        Fixture fixture;
        const Published published;
        published.publish(fixture);
        TestDb::WriteFile(QStringLiteral("U1/kel_client"), published.client.value("kel_client"));
        QWidget orphan;
        GameDownload dialog(&fixture.game, nullptr, DownloadMode::Download, false, &orphan);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(dialog), kFinished, kRunTimeout);
        QCOMPARE(Lines(dialog),
                 (QStringList{kClientInfo, Verified("kel_client"), NotSaved("lib/a.so"), kGameInfo,
                              NotSaved("nick/patch.db"), kParsing, kFinished}));
        QCOMPARE(fixture.server.requests().size(), 0);
    }
};

QTEST_MAIN(TestGameDownload)
#include "tst_gamedownload.moc"
