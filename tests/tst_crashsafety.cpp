// The real launcher, run unattended ("-uuid U1 -download -start", a few times with -repair)
// against a local server that sends every file in timed pieces, is killed with SIGKILL at many
// points: during the library refresh, while client files, the manifest and game files arrive, and
// right between two files. After every kill each file at its final path is absent, the old good
// version or the new good version; library.db stays a readable SQLite database when there was one;
// nothing else lies in the folders. A run after a row of kills completes the game and leaves no
// temporary file.
#include "base/platform.h"
#include "download/clientitems.h"
#include "support/disktree.h"
#include "support/httpserver.h"
#include "support/portalprocess.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "testpaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

const int kProcessTimeout = 60000;
const int kPieces = 5;
const int kPieceDelayMs = 20;
const QString kClient = ClientItems::ClientName(int(CurrentPlatform()), 1, 0);

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

// One published version of the game: every file of it below the working
// directory, the library that lists its client, and the server paths.
struct Version
{
    QMap<QString, QByteArray> files;    // local path -> content (library.db included)
    QMap<QString, QString> serverPaths; // local path -> path on the server
};

QByteArray Client(char tag)
{
    // Started by the last run: it records that it ran.
    return QByteArray("#!/bin/sh\n# version ") + tag + "\necho started > started.txt\n";
}

Version MakeVersion(char tag, const QString& scratch)
{
    Version v;
    const QMap<QString, QByteArray> client{{"kel_client", Client(tag)},
                                           {"lib/big.so", QByteArray(40000, tag)}};
    TestDb::WriteMarker(scratch + QStringLiteral("/marker.db"),
                        tag == 'o' ? QVariantList{"U1"} : QVariantList{"U1", "new"});
    const QList<QPair<QString, QByteArray>> game{{"data/a.pak", QByteArray(30000, tag)},
                                                 {"data/b.pak", QByteArray(20000, tag + 1)},
                                                 {"same.txt", "unchanged between versions"},
                                                 {"game.kel", FileBytes(scratch + "/marker.db")},
                                                 {"big.pak", QByteArray(150000, tag + 2)}};

    QList<TestDb::ClientRow> clientRows;
    for (auto it = client.begin(); it != client.end(); ++it) {
        const QString local = QStringLiteral("U1/") + it.key();
        v.files.insert(local, it.value());
        v.serverPaths.insert(local, kClient + QLatin1Char('/') + it.key());
        clientRows.append({kClient, kClient + QLatin1Char('/') + it.key(), TestDb::Md5(it.value()),
                           it.value().size()});
    }
    QList<TestDb::FileRow> fileRows;
    for (const auto& file : game) {
        const QString local = QStringLiteral("U1/nick/") + file.first;
        v.files.insert(local, file.second);
        v.serverPaths.insert(local, QStringLiteral("nick/") + file.first);
        fileRows.append(
            {file.first, TestDb::Md5(file.second), file.second.size(), int(CurrentPlatform())});
    }
    TestDb::WriteManifest(scratch + QStringLiteral("/patch.db"), fileRows);
    v.files.insert(QStringLiteral("U1/nick/patch.db"), FileBytes(scratch + "/patch.db"));
    v.serverPaths.insert(QStringLiteral("U1/nick/patch.db"), QStringLiteral("nick/patch.db"));
    TestDb::WriteLibrary(scratch + QStringLiteral("/library.db"),
                         {{"Game", "U1", "nick", QVariant(), "", 1, 0},
                          {QString(QLatin1Char(tag)), "U2", "other", QVariant(), "", 1, 0}},
                         clientRows);
    v.files.insert(QStringLiteral("library.db"), FileBytes(scratch + "/library.db"));
    v.serverPaths.insert(QStringLiteral("library.db"), QStringLiteral("library.db"));
    return v;
}

const QStringList kFolders{"U1", "U1/lib", "U1/nick", "U1/nick/data"};
// Files of the launcher itself and of the started client, whose content
// is not ours to check.
const QStringList kOtherFiles{"kel_portal.ini", "kel.log", "U1/started.txt"};
// The record of a run that has not ended well, and the game's marker.
const QString kIncomplete = QStringLiteral("U1/kel_run.incomplete");
const QString kMarker = QStringLiteral("U1/nick/game.kel");

class CrashFixture
{
public:
    CrashFixture()
    {
        QDir().mkpath(QStringLiteral("scratch-old"));
        QDir().mkpath(QStringLiteral("scratch-new"));
        older = MakeVersion('o', QDir::current().absoluteFilePath("scratch-old"));
        newer = MakeVersion('n', QDir::current().absoluteFilePath("scratch-new"));
        QDir(QStringLiteral("scratch-old")).removeRecursively();
        QDir(QStringLiteral("scratch-new")).removeRecursively();
        for (auto it = newer.files.begin(); it != newer.files.end(); ++it) {
            const QByteArray& body = it.value();
            server.setPieces(newer.serverPaths.value(it.key()), body,
                             int(std::max<qsizetype>(body.size() / kPieces, 1)), kPieceDelayMs);
        }
        TestDb::WriteFile(QStringLiteral("kel_portal.ini"),
                          QStringLiteral("[web]\nurl = http://127.0.0.1\nport = %1\n")
                              .arg(server.port())
                              .toLatin1());
    }

    // The old version, installed whole; or nothing at all.
    void layOld(bool installed)
    {
        for (const QString& name : QDir::current().entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(name).removeRecursively();
        QFile::remove(QStringLiteral("library.db"));
        QFile::remove(QStringLiteral("kel.log"));
        if (!installed)
            return;
        for (auto it = older.files.begin(); it != older.files.end(); ++it)
            TestDb::WriteFile(it.key(), it.value());
    }

    // Qt's start-up chatter of a hundred runs stays in the helper's files,
    // out of the results; a sanitizer build writes its reports to files of
    // their own.
    bool start(PortalProcess& portal, const QString& mode = QStringLiteral("-download"))
    {
        server.clearRequests();
        return portal.start(
            {QStringLiteral("-uuid"), QStringLiteral("U1"), mode, QStringLiteral("-start")});
    }

    // Runs the launcher until the request for serverPath has been made and
    // delayMs more have passed, then kills it. False when the run ended
    // before (nothing left to fetch at that path).
    bool killAt(const QString& serverPath, int delayMs,
                const QString& mode = QStringLiteral("-download"))
    {
        PortalProcess portal;
        if (!start(portal, mode))
            qFatal("cannot start %s", KEL_PORTAL_BINARY);
        QElapsedTimer waited;
        waited.start();
        while (server.requestCount(serverPath) == 0 && portal.isRunning() &&
               waited.elapsed() < kProcessTimeout)
            QTest::qWait(1);
        const bool reached = server.requestCount(serverPath) > 0;
        if (reached)
            QTest::qWait(delayMs);
        portal.raw().kill();
        portal.raw().waitForFinished(kProcessTimeout);
        if (reached)
            ++killPoints;
        return reached;
    }

    // Every file at its final path is absent, old or new; no other name.
    void checkState(bool libraryExisted)
    {
        bool fresh = false, stale = false;
        const QMap<QString, QByteArray> tree = DiskTree::Snapshot(QStringLiteral("."));
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            const QString& path = it.key();
            if (kOtherFiles.contains(path) || path == kIncomplete)
                continue;
            // The killed launcher's lock file: the lock itself went with it.
            if (path == QLatin1String("U1.kellock")) {
                QVERIFY(it.value().isEmpty());
                continue;
            }
            if (it.value() == "<folder>") {
                QVERIFY2(kFolders.contains(path), qPrintable("unexpected folder " + path));
                continue;
            }
            // A kill mid-file keeps what arrived beside the target, for the
            // next run to continue: always the start of the new version.
            if (path.endsWith(QLatin1String(".kelpart.meta")))
                continue;
            // A save cut short beside a record of the launcher's own (the
            // next save of that file clears it); never under a name a game
            // or the library serves.
            if (path.contains(QLatin1String(".kelsave-"))) {
                const QString target = path.section(QLatin1String(".kelsave-"), 0, 0);
                QVERIFY2(older.files.contains(target) || newer.files.contains(target),
                         qPrintable("unexpected file " + path));
                continue;
            }
            if (path.endsWith(QLatin1String(".kelpart"))) {
                const QString target = path.chopped(8);
                QVERIFY2(newer.files.contains(target), qPrintable("unexpected file " + path));
                QVERIFY2(newer.files.value(target).startsWith(it.value()),
                         qPrintable("a partial file that is not the new version's start: " + path));
                continue;
            }
            QVERIFY2(older.files.contains(path), qPrintable("unexpected file " + path));
            QVERIFY2(it.value() == older.files.value(path) || it.value() == newer.files.value(path),
                     qPrintable("neither the old nor the new version: " + path));
            if (older.files.value(path) != newer.files.value(path))
                (it.value() == newer.files.value(path) ? fresh : stale) = true;
        }
        // A kill that leaves some files new and others old stopped the run
        // in the middle of its work.
        if (fresh && stale)
            ++halfwayStates;
        // The game is installed when its marker is: a new marker means
        // every file of the game is new, and a game with new files and no
        // new marker is recorded as incomplete.
        const bool newMarker = tree.value(kMarker) == newer.files.value(kMarker);
        bool gameChanged = false;
        for (auto it = newer.files.begin(); it != newer.files.end(); ++it) {
            if (!it.key().startsWith(QLatin1String("U1/")))
                continue;
            if (newMarker)
                QVERIFY2(tree.value(it.key()) == it.value(),
                         qPrintable("the marker is in place before " + it.key()));
            if (tree.value(it.key()) == it.value() && older.files.value(it.key()) != it.value())
                gameChanged = true;
        }
        if (gameChanged && !newMarker)
            QVERIFY2(tree.contains(kIncomplete), "a changed game is not recorded as incomplete");
        if (libraryExisted)
            QVERIFY2(tree.contains(QStringLiteral("library.db")), "library.db is gone");
        if (tree.contains(QStringLiteral("library.db")))
            QVERIFY2(libraryReadable(), "library.db is not a readable SQLite database");
    }

    static bool libraryReadable()
    {
        bool readable = false;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(QDir::current().absoluteFilePath(QStringLiteral("library.db")));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                readable = query.exec(QStringLiteral("SELECT count(*) FROM games")) &&
                           query.next() && query.value(0).toInt() == 2;
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return readable;
    }

    TestHttpServer server;
    Version older;
    Version newer;
    int killPoints = 0;
    int halfwayStates = 0;
};

// The order in which a run asks for its files; the marker comes last.
const QStringList kRunOrder{"library.db",      "$C/kel_client",   "$C/lib/big.so", "nick/patch.db",
                            "nick/data/a.pak", "nick/data/b.pak", "nick/big.pak",  "nick/game.kel"};

QString ServerPath(QString path)
{
    return path.replace(QStringLiteral("$C"), kClient);
}

} // namespace

class TestCrashSafety : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { fixture = std::make_unique<CrashFixture>(); }
    void cleanupTestCase()
    {
        qInfo("%d kill points survived, %d of them left old and new files side by side",
              fixture->killPoints, fixture->halfwayStates);
        fixture.reset();
    }

    void killedRun_data()
    {
        QTest::addColumn<QString>("path");   // the kill comes after this request...
        QTest::addColumn<int>("delay");      // ...and this many milliseconds more
        QTest::addColumn<bool>("installed"); // the old version was there before
        QTest::addColumn<QString>("mode");

        // With a piece every 20 ms, a file takes about 100 ms: 0 kills right
        // after the previous file was stored, 25 to 75 mid-file, 100 and 125
        // around the store and the next request.
        for (const QString& path : kRunOrder)
            for (int delay : {0, 25, 50, 75, 100, 125})
                QTest::addRow("%s +%dms", qPrintable(path), delay)
                    << path << delay << true << QStringLiteral("-download");
        for (int delay : {0, 40, 80, 120})
            QTest::addRow("first install, library.db +%dms", delay)
                << QStringLiteral("library.db") << delay << false << QStringLiteral("-download");
        for (int delay : {30, 90})
            QTest::addRow("first install, nick/big.pak +%dms", delay)
                << QStringLiteral("nick/big.pak") << delay << false << QStringLiteral("-download");
        for (const QString& path :
             {QStringLiteral("$C/lib/big.so"), QStringLiteral("nick/patch.db"),
              QStringLiteral("nick/data/b.pak")})
            QTest::addRow("repair, %s +50ms", qPrintable(path))
                << path << 50 << true << QStringLiteral("-repair");
    }
    void killedRun()
    {
        QFETCH(QString, path);
        QFETCH(int, delay);
        QFETCH(bool, installed);
        QFETCH(QString, mode);
        fixture->layOld(installed);
        QVERIFY2(fixture->killAt(ServerPath(path), delay, mode),
                 "the run never asked for the file");
        fixture->checkState(installed);
    }

    // Kills one after another in the same folders, then a run to the end.
    void finalRunCompletes()
    {
        fixture->layOld(true);
        for (const auto& point : QList<QPair<QString, int>>{{"$C/lib/big.so", 50},
                                                            {"nick/patch.db", 30},
                                                            {"nick/data/a.pak", 60},
                                                            {"nick/big.pak", 40}}) {
            // A file stored by an earlier run is verified and not fetched
            // again; such a point is simply passed.
            fixture->killAt(ServerPath(point.first), point.second);
            fixture->checkState(true);
            if (QTest::currentTestFailed())
                return;
        }

        PortalProcess portal;
        QVERIFY(fixture->start(portal));
        QVERIFY2(portal.finish(), qPrintable(portal.report()));
        QVERIFY2(portal.exitCode() == 0, qPrintable(portal.report()));
        // The client was started, so the game was complete.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("U1/started.txt")), kProcessTimeout);

        const QMap<QString, QByteArray> tree = DiskTree::Snapshot(QStringLiteral("."));
        QStringList expected = kFolders + kOtherFiles + fixture->newer.files.keys();
        expected.sort();
        QCOMPARE(tree.keys(), expected);
        for (auto it = fixture->newer.files.begin(); it != fixture->newer.files.end(); ++it)
            QVERIFY2(tree.value(it.key()) == it.value(), qPrintable(it.key()));
    }

private:
    ScopedWorkDir work;
    std::unique_ptr<CrashFixture> fixture;
};

QTEST_MAIN(TestCrashSafety)
#include "tst_crashsafety.moc"
