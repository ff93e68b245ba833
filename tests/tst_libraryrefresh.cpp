#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/windowfixture.h"
#include "tiles/gameentry.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

QStringList logLines()
{
    return QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("kel.log"), {}))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Log lines carrying message, time stamps stripped.
QStringList logged(const QString& message)
{
    QStringList found;
    for (const QString& line : logLines())
        if (line.startsWith(QLatin1String("Server: [")) &&
            line.endsWith(QLatin1String("] ") + message))
            found << message;
    return found;
}

TestDb::GameRow game(const QString& uuid, const QString& nickname)
{
    TestDb::GameRow row;
    row.title = uuid + QStringLiteral(" title");
    row.uuid = uuid;
    row.nickname = nickname;
    row.icon = QByteArray();
    row.description = QByteArray("about ") + uuid.toUtf8();
    return row;
}

QByteArray libraryBytes(const QList<TestDb::GameRow>& rows)
{
    TestDb::WriteLibrary(QStringLiteral("made.db"), rows);
    const QByteArray bytes = TestDb::ReadFile(QStringLiteral("made.db"), {});
    QFile::remove(QStringLiteral("made.db"));
    return bytes;
}

// The uuids of one list, checking that every tile made for it stands for
// one of them and is followed by its line.
QStringList listed(MainWindow& window, const char* listName)
{
    auto* list = window.findChild<GameTileList*>(QString::fromLatin1(listName));
    if (!list)
        return {QStringLiteral("<no list>")};
    const QStringList uuids = list->uuids();
    for (GameEntry* entry : list->tiles()) {
        QFrame* line = list->lineBelow(entry);
        if (!uuids.contains(entry->gameInfo().uuid) || !line ||
            line->frameShape() != QFrame::HLine || line->frameShadow() != QFrame::Sunken ||
            line->geometry().top() <= entry->geometry().bottom())
            return {QStringLiteral("<broken list>")};
    }
    return uuids;
}

// Every listed game of both lists has its tile and line on screen (the
// lists of these tests fit in the window).
bool allShown(MainWindow& window)
{
    for (GameTileList* list : {window.installedList(), window.availableList()}) {
        const QList<GameEntry*> tiles = list->tiles();
        if (tiles.size() != list->count())
            return false;
        for (GameEntry* entry : tiles)
            if (!entry->isVisible() || !list->lineBelow(entry)->isVisible())
                return false;
    }
    return true;
}

// Closes every modal box that opens and remembers its title and text, so
// a box shows as a test failure instead of a hang.
class ModalWatcher : public QObject
{
public:
    ModalWatcher()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen << box->windowTitle() + QStringLiteral(": ") + box->text();
                box->done(QMessageBox::Ok);
            } else if (QWidget* other = QApplication::activeModalWidget()) {
                seen << other->windowTitle();
                other->close();
            }
        });
        timer.start(20);
    }
    QStringList seen;

private:
    QTimer timer;
};

// Settings that point every request at server.
PortalSettings settingsFor(const TestHttpServer& server)
{
    PortalSettings settings;
    settings.strWebUrl = server.baseUrl().toStdString();
    settings.nWebPort = server.port();
    return settings;
}

// The end of the library refresh: the fetch has ended and the lists it
// leads to are shown.
class RefreshWatch
{
public:
    explicit RefreshWatch(MainWindow& window)
        : shown(window), built(&window, &MainWindow::gameListBuilt)
    {
    }
    bool done() const { return built.count() > 0 && !shown.isBuilding(); }
    int builds() const { return int(built.count()); }

private:
    const MainWindow& shown;
    QSignalSpy built;
};

} // namespace

class TestLibraryRefresh : public QObject
{
    Q_OBJECT

private slots:
    // A transfer replaces library.db only when it delivered the published
    // file; otherwise the last good copy stays and is listed, so installed
    // games stay launchable while the server is away.
    void keepLastGood_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("replaced");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("success") << "file" << true << "";
        QTest::newRow("success in pieces") << "pieces" << true << "";
        QTest::newRow("404") << "404" << false << "Network Error: 203";
        QTest::newRow("503") << "503" << false << "Network Error: 403";
        QTest::newRow("cut connection") << "cut" << false << "Network Error: 2";
        QTest::newRow("closed without answer") << "close" << false << "Network Error: 2";
        QTest::newRow("unreachable port") << "unreachable" << false << "Network Error: 1";
        QTest::newRow("redirect elsewhere") << "redirect" << false << "";
        QTest::newRow("base without scheme") << "noscheme" << false << "Network Error: 301";
    }
    void keepLastGood()
    {
        QFETCH(QString, kind);
        QFETCH(bool, replaced);
        QFETCH(QString, logLine);

        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {game("Old2", "two"), game("Old1", "one")});
        TestDb::WriteMarker(QStringLiteral("Old1/one/game.kel"), {"Old1"});
        const QByteArray oldBytes = TestDb::ReadFile(QStringLiteral("library.db"), {});
        const QByteArray newBytes = libraryBytes({game("New1", "n"), game("Old1", "one")});

        TestHttpServer server;
        TestHttpServer elsewhere;
        elsewhere.setFile(QStringLiteral("library.db"), newBytes);
        const QString path = QStringLiteral("library.db");
        PortalSettings settings = settingsFor(server);
        if (kind == "file")
            server.setFile(path, newBytes);
        else if (kind == "pieces")
            server.setPieces(path, newBytes, 1000, 1);
        else if (kind == "404")
            server.setStatus(path, 404, "<html>Not Found</html>");
        else if (kind == "503")
            server.setStatus(path, 503, "<html>Service Unavailable</html>");
        else if (kind == "cut")
            server.setCutAfter(path, newBytes, newBytes.size() / 2);
        else if (kind == "close")
            server.setCloseAtOnce(path);
        else if (kind == "unreachable")
            settings.nWebPort = ClosedPort();
        else if (kind == "redirect")
            server.setRedirect(path, elsewhere.baseUrl() + QStringLiteral("/library.db"));
        else if (kind == "noscheme")
            settings.strWebUrl = "127.0.0.1";

        ModalWatcher boxes;
        MainWindow window(&settings);
        const RefreshWatch refresh(window);
        window.refreshLibrary();
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);

        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db"), {}),
                 replaced ? newBytes : oldBytes);
        const QStringList installed{"Old1"};
        const QStringList available = replaced ? QStringList{"New1"} : QStringList{"Old2"};
        QCOMPARE(listed(window, "list_Installed"), installed);
        QCOMPARE(listed(window, "list_Available"), available);
        if (logLine.isEmpty())
            QVERIFY2(!logLines().join('\n').contains(QLatin1String("Network Error")),
                     qPrintable(logLines().join('\n')));
        else
            QCOMPARE(logged(logLine), QStringList{logLine});
        QCOMPARE(elsewhere.requests().size(), 0);
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());

        // A second build gives the same lists and keeps nothing of the first.
        QList<QPointer<GameEntry>> before;
        for (GameEntry* entry : window.findChildren<GameEntry*>())
            before << entry;
        QVERIFY(WindowFixture::Rebuild(window));
        for (const QPointer<GameEntry>& entry : before)
            QVERIFY(entry.isNull());
        QCOMPARE(listed(window, "list_Installed"), installed);
        QCOMPARE(listed(window, "list_Available"), available);
        QCOMPARE(window.findChildren<GameEntry*>().size(), installed.size() + available.size());
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
        QTRY_VERIFY(allShown(window));
    }

    // The line above the lists says when the lists do not come from a
    // fresh library, and why, in words; it is hidden otherwise. A first
    // start without a server leaves no library.db behind.
    void statusLine_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("expected"); // %1 the server, %2 the saved copy's time

        QTest::newRow("fresh library") << "file" << true << "";
        QTest::newRow("server down, saved copy")
            << "down" << true << "Offline: showing the library from %2.";
        QTest::newRow("server down, first start")
            << "down" << false
            << "The game library could not be fetched from %1: server unreachable.";
        QTest::newRow("not published, saved copy")
            << "404" << true
            << "The game library could not be fetched from %1: not found on the server.";
        QTest::newRow("not published, first start")
            << "404" << false
            << "The game library could not be fetched from %1: not found on the server.";
    }
    void statusLine()
    {
        QFETCH(QString, kind);
        QFETCH(bool, saved);
        QFETCH(QString, expected);

        ScopedWorkDir work;
        QByteArray savedBytes = "<missing>";
        if (saved) {
            TestDb::WriteLibrary(QStringLiteral("library.db"), {game("Old1", "one")});
            savedBytes = TestDb::ReadFile(QStringLiteral("library.db"));
        }
        const QDateTime savedAt = QFileInfo(QStringLiteral("library.db")).lastModified();
        TestHttpServer server;
        PortalSettings settings = settingsFor(server);
        if (kind == "file")
            server.setFile(QStringLiteral("library.db"), libraryBytes({game("New1", "n")}));
        else if (kind == "404")
            server.setStatus(QStringLiteral("library.db"), 404, "<html>Not Found</html>");
        else
            settings.nWebPort = ClosedPort();

        ModalWatcher boxes;
        MainWindow window(&settings);
        const RefreshWatch refresh(window);
        window.show();
        window.refreshLibrary();
        QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);
        expected.replace(QStringLiteral("%1"),
                         QStringLiteral("http://127.0.0.1:%1").arg(settings.nWebPort));
        expected.replace(QStringLiteral("%2"), QLocale().toString(savedAt, QLocale::ShortFormat));
        auto* line = window.findChild<QLabel*>(QStringLiteral("label_LibraryStatus"));
        QVERIFY(line);
        QCOMPARE(line->text(), expected);
        QCOMPARE(line->isVisible(), !expected.isEmpty());
        if (kind != "file")
            QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), savedBytes);
        QVERIFY(boxes.seen.isEmpty());
    }

    // Lists built before the window is shown, and rebuilt while it is, both
    // come up on screen.
    void listsShown()
    {
        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("library.db"), {game("A", "a"), game("B", "b")});
        TestHttpServer server;
        server.setStatus(QStringLiteral("library.db"), 404, "missing");
        PortalSettings settings = settingsFor(server);

        ModalWatcher boxes;
        MainWindow window(&settings);
        const RefreshWatch refresh(window);
        window.refreshLibrary();
        QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);
        QCOMPARE(listed(window, "list_Available"), (QStringList{"A", "B"}));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(allShown(window));
        QVERIFY(WindowFixture::Rebuild(window));
        QCOMPARE(listed(window, "list_Available"), (QStringList{"A", "B"}));
        QTRY_VERIFY(allShown(window));
        QVERIFY(boxes.seen.isEmpty());
    }

    // An answer that is no library is never stored (on a first start no
    // library.db is created at all): nothing is listed, no box opens, and
    // the line above the lists says why.
    void unreadableAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("html") << QByteArray("<html><body>Welcome</body></html>");
        QTest::newRow("not SQLite") << QByteArray(100000, '\x01');
    }
    void unreadableAnswer()
    {
        QFETCH(QByteArray, body);
        ScopedWorkDir work;
        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), body);
        PortalSettings settings = settingsFor(server);

        ModalWatcher boxes;
        MainWindow window(&settings);
        const RefreshWatch refresh(window);
        window.refreshLibrary();
        QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), QByteArray("<missing>"));
        QCOMPARE(listed(window, "list_Installed"), QStringList());
        QCOMPARE(listed(window, "list_Available"), QStringList());
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY2(window.libraryStatus().startsWith(
                     QStringLiteral("The game library could not be fetched from %1: ")
                         .arg(server.baseUrl())),
                 qPrintable(window.libraryStatus()));
    }

    // library.db cannot be written: the failure is logged, and the library
    // that cannot be opened either is reported in the "Error" box.
    void saveFails()
    {
        ScopedWorkDir work;
        QVERIFY(QDir().mkpath(QStringLiteral("library.db/inside")));
        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), libraryBytes({game("New1", "n")}));
        PortalSettings settings = settingsFor(server);

        ModalWatcher boxes;
        MainWindow window(&settings);
        const RefreshWatch refresh(window);
        window.refreshLibrary();
        QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);
        QTRY_COMPARE(boxes.seen, QStringList{"Error: Failed to open database library.db"});
        QCOMPARE(logged(QStringLiteral("Failed to save file library.db")).size(), 1);
        QVERIFY(QFileInfo(QStringLiteral("library.db/inside")).isDir());
        QCOMPARE(window.findChildren<GameEntry*>().size(), 0);
    }

    // Closing the window while library.db is on its way: the stored copy
    // was listed at once; nothing is saved, nothing runs afterwards.
    void closedDuringTransfer()
    {
        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("library.db"), {game("Old1", "one")});
        const QByteArray oldBytes = TestDb::ReadFile(QStringLiteral("library.db"), {});
        TestHttpServer server;
        server.setStall(QStringLiteral("library.db"), 100000);
        PortalSettings settings = settingsFor(server);

        auto window = std::make_unique<MainWindow>(&settings);
        window->refreshLibrary();
        window->show();
        QTRY_COMPARE(server.requestCount(QStringLiteral("library.db")), 1);
        QTRY_COMPARE(listed(*window, "list_Available"), QStringList{"Old1"});
        QVERIFY(window->isBuilding());
        window.reset();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db"), {}), oldBytes);
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
        QVERIFY(!logLines().join('\n').contains(QLatin1String("Network Error")));
    }

    // A server that takes the connection and never answers, or answers
    // its head and then nothing: the stored library is listed at once,
    // before the server says anything; after the bounded silence the fetch
    // ends with the offline line and the lists stay. Without a stored copy
    // the window ends with empty lists and the reason, never waiting on.
    void silentServer_data()
    {
        QTest::addColumn<bool>("headFirst");
        QTest::addColumn<bool>("saved");
        QTest::newRow("never answers, saved copy") << false << true;
        QTest::newRow("head, then silence, saved copy") << true << true;
        QTest::newRow("never answers, first start") << false << false;
    }
    void silentServer()
    {
        QFETCH(bool, headFirst);
        QFETCH(bool, saved);
        ScopedWorkDir work;
        if (saved) {
            TestDb::WriteLibrary(QStringLiteral("library.db"),
                                 {game("Old1", "one"), game("Old2", "two")});
            TestDb::WriteMarker(QStringLiteral("Old1/one/game.kel"), {"Old1"});
        }
        const QDateTime savedAt = QFileInfo(QStringLiteral("library.db")).lastModified();
        TestHttpServer server;
        server.setStall(QStringLiteral("library.db"), 100000);
        QTcpServer mute; // accepts (the system does) and never reads or writes
        QVERIFY(mute.listen(QHostAddress::LocalHost));
        PortalSettings settings = settingsFor(server);
        if (!headFirst)
            settings.nWebPort = mute.serverPort();

        ModalWatcher boxes;
        MainWindow window(&settings);
        window.setLibrarySilence(2000);
        const RefreshWatch refresh(window);
        window.show();
        window.refreshLibrary();
        const QStringList installed = saved ? QStringList{"Old1"} : QStringList{};
        const QStringList available = saved ? QStringList{"Old2"} : QStringList{};
        if (saved) {
            QTRY_COMPARE(listed(window, "list_Installed"), installed);
            QCOMPARE(listed(window, "list_Available"), available);
            QVERIFY(window.isBuilding()); // the fetch is still waiting
        }
        QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);
        QCOMPARE(listed(window, "list_Installed"), installed);
        QCOMPARE(listed(window, "list_Available"), available);
        const QString expected =
            saved ? QStringLiteral("Offline: showing the library from %1.")
                        .arg(QLocale().toString(savedAt, QLocale::ShortFormat))
                  : QStringLiteral("The game library could not be fetched from "
                                   "http://127.0.0.1:%1: the server sent nothing for 2 s.")
                        .arg(settings.nWebPort);
        QCOMPARE(window.libraryStatus(), expected);
        QVERIFY(boxes.seen.isEmpty());
    }

    // A second start against a server that says the stored copy is
    // current (304): nothing is rewritten, the lists of the stored copy
    // are shown once and not built again, and no line is shown.
    void currentLibrary()
    {
        ScopedWorkDir work;
        const QByteArray bytes = libraryBytes({game("A", "a"), game("B", "b")});
        TestHttpServer server;
        server.setValidated(QStringLiteral("library.db"), bytes, "\"v1\"");
        PortalSettings settings = settingsFor(server);
        ModalWatcher boxes;
        for (int start = 0; start < 2; ++start) {
            MainWindow window(&settings);
            const RefreshWatch refresh(window);
            window.refreshLibrary();
            QTRY_VERIFY_WITH_TIMEOUT(refresh.done(), 20000);
            QCOMPARE(listed(window, "list_Available"), (QStringList{"A", "B"}));
            QCOMPARE(window.libraryStatus(), QString());
            QCOMPARE(refresh.builds(), 1);
            QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), bytes);
        }
        // Each start also asks whether the library has a successor yet.
        QList<TestHttpServer::Request> library;
        for (const TestHttpServer::Request& request : server.requests()) {
            if (request.target == "/library.db")
                library << request;
        }
        QCOMPARE(library.size(), 2);
        QCOMPARE(library.at(1).header("If-None-Match"), QByteArray("\"v1\""));
        QVERIFY(boxes.seen.isEmpty());
    }
};

QTEST_MAIN(TestLibraryRefresh)
#include "tst_libraryrefresh.moc"
