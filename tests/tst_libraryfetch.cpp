// The library fetch on its own: what reaches library.db, what never does,
// and the reason given in words.
#include "library/gamepaths.h"
#include "library/libraryfetch.h"
#include "library/librarysuccessor.h"
#include "library/requestrules.h"
#include "support/httpserver.h"
#include "support/nginxserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/tlsfiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMetaEnum>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

QByteArray libraryBytes(const QString& uuid)
{
    TestDb::WriteLibrary(QStringLiteral("made.db"),
                         {{uuid + " title", uuid, "nick", QVariant(), ""}});
    const QByteArray bytes = TestDb::ReadFile(QStringLiteral("made.db"));
    QFile::remove(QStringLiteral("made.db"));
    return bytes;
}

QByteArray sqlBytes(const QStringList& statements)
{
    TestDb::WriteSql(QStringLiteral("made.db"), statements);
    const QByteArray bytes = TestDb::ReadFile(QStringLiteral("made.db"));
    QFile::remove(QStringLiteral("made.db"));
    return bytes;
}

// The requests for library.db alone (each fetch also asks for the held
// library's successor).
QList<TestHttpServer::Request> LibraryRequests(const TestHttpServer& server)
{
    QList<TestHttpServer::Request> asked;
    for (const TestHttpServer::Request& request : server.requests()) {
        if (request.target == "/library.db")
            asked << request;
    }
    return asked;
}

QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) & 0xff);
    return bytes;
}

// Makes folder the system's temporary folder (TMPDIR) until it goes, so
// that a test sees what is left there.
class ScopedTempFolder
{
public:
    explicit ScopedTempFolder(const QString& folder) : saved(qgetenv("TMPDIR"))
    {
        QDir().mkpath(folder);
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    ~ScopedTempFolder()
    {
        if (saved.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", saved);
    }
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

private:
    const QByteArray saved;
};

} // namespace

class TestLibraryFetch : public QObject
{
    Q_OBJECT

private slots:
    // Only a whole answer that is a database with a real games table
    // replaces library.db. Everything else leaves the last good copy, or
    // no file at all when there was none (a first start must not leave an
    // empty library.db behind), and no temporary file anywhere.
    void storeOrKeep_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("hadCopy");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("reason");

        const int stored = int(LibraryFetch::Outcome::Stored);
        const int notFetched = int(LibraryFetch::Outcome::NotFetched);
        const int unreadable = int(LibraryFetch::Outcome::Unreadable);
        QTest::newRow("fresh library") << "good" << true << stored << "";
        QTest::newRow("fresh library, first start") << "good" << false << stored << "";
        QTest::newRow("server down") << "down" << true << notFetched << "server unreachable";
        QTest::newRow("server down, first start")
            << "down" << false << notFetched << "server unreachable";
        QTest::newRow("404") << "404" << true << notFetched << "not found on the server";
        QTest::newRow("500") << "500" << false << notFetched
                             << "the server answered with error 500";
        QTest::newRow("cut connection")
            << "cut" << true << notFetched
            << "the connection was closed before the whole file arrived";
        QTest::newRow("empty answer")
            << "empty" << true << unreadable << "the database has no games table";
        QTest::newRow("html page") << "html" << false << unreadable << "not an SQLite database";
        QTest::newRow("no games table")
            << "notable" << true << unreadable << "the database has no games table";
        QTest::newRow("games is an endless view")
            << "view" << true << unreadable << "the database has no games table";
        QTest::newRow("announced beyond the bound")
            << "announcedbig" << true << notFetched << "the library is larger than 1 MiB";
        QTest::newRow("endless body beyond the bound")
            << "endless" << false << notFetched << "the library is larger than 1 MiB";
        // The announced length alone decides, before any byte of the body.
        QTest::newRow("announced beyond the bound, body withheld")
            << "announcedbig, no body" << true << notFetched << "the library is larger than 1 MiB";
        QTest::newRow("headers, then silence")
            << "silent" << true << notFetched << "the server sent nothing for 0.5 s";
        // A 304 answers only a request that named validators: to one that
        // did not, it is no answer at all.
        QTest::newRow("304 to a request without validators")
            << "304" << true << notFetched << "the server redirected the request elsewhere";
    }
    void storeOrKeep()
    {
        QFETCH(QString, kind);
        QFETCH(bool, hadCopy);
        QFETCH(int, outcome);
        QFETCH(QString, reason);

        ScopedWorkDir work;
        const QByteArray fresh = libraryBytes(QStringLiteral("New"));
        QByteArray old;
        if (hadCopy) {
            old = libraryBytes(QStringLiteral("Old"));
            TestDb::WriteFile(QStringLiteral("library.db"), old);
        }
        TestHttpServer server;
        const QString path = QStringLiteral("library.db");
        LibraryFetch::Setup setup;
        setup.servers = {{server.baseUrl(), server.port()}};
        setup.maxBytes = 1 << 20;
        setup.silenceMs = 500;
        if (kind == "good")
            server.setFile(path, fresh);
        else if (kind == "down")
            setup.servers.first().port = ClosedPort();
        else if (kind == "404")
            server.setStatus(path, 404, "missing");
        else if (kind == "500")
            server.setStatus(path, 500, "broken");
        else if (kind == "cut")
            server.setCutAfter(path, fresh, fresh.size() / 2);
        else if (kind == "empty")
            server.setFile(path, QByteArray());
        else if (kind == "html")
            server.setFile(path, "<html><img src=\"/dev/zero\"></html>");
        else if (kind == "notable")
            server.setFile(path, sqlBytes({"CREATE TABLE other (a)"}));
        else if (kind == "view")
            server.setFile(path, sqlBytes({"CREATE VIEW games AS WITH RECURSIVE r(x) AS (SELECT 1 "
                                           "UNION ALL SELECT x+1 FROM r) SELECT x FROM r"}));
        else if (kind == "announcedbig")
            server.setFile(path, noise(3 << 20));
        else if (kind == "endless")
            server.setNoContentLength(path, noise(8 << 20));
        else if (kind == "announcedbig, no body")
            server.setStall(path, 3 << 20);
        else if (kind == "silent")
            server.setStall(path, 4096);
        else if (kind == "304")
            server.setStatus(path, 304, QByteArray());

        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(int(finished.at(0).at(0).value<LibraryFetch::Outcome>()), outcome);
        QCOMPARE(finished.at(0).at(1).toString(), reason);
        QCOMPARE(fetch.reason(), reason);

        const QByteArray expected =
            outcome == int(LibraryFetch::Outcome::Stored) ? fresh : (hadCopy ? old : "<missing>");
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), expected);
        QStringList left = QDir().entryList(QDir::Files | QDir::Hidden);
        left.removeAll(QStringLiteral("kel.log"));
        QCOMPARE(left, expected == "<missing>" ? QStringList() : QStringList{"library.db"});
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    }

    // The servers are asked in order. One that fails is left at once (a
    // single request, no second try) and named in the log with its
    // reason; the library comes from the first that hands out a good one,
    // and the servers after it are not asked. When all fail, the failure
    // that says most is reported, and the fetch is offline only when no
    // server could be reached at all.
    void mirrors_data()
    {
        QTest::addColumn<QStringList>("kinds"); // one server each
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("asked");        // library requests per server, "-" for none
        QTest::addColumn<QStringList>("failures"); // per-server log lines: "<index> <reason>"

        const int stored = int(LibraryFetch::Outcome::Stored);
        const int notFetched = int(LibraryFetch::Outcome::NotFetched);
        const int unreadable = int(LibraryFetch::Outcome::Unreadable);
        QTest::newRow("down, then good") << QStringList{"dead", "good"} << stored << "" << false
                                         << "-,1" << QStringList{"0 server unreachable"};
        QTest::newRow("503, then good")
            << QStringList{"503", "good"} << stored << "" << false << "1,1"
            << QStringList{"0 the server answered with error 503"};
        QTest::newRow("silent, then good")
            << QStringList{"silent", "good"} << stored << "" << false << "1,1"
            << QStringList{"0 the server sent nothing for 0.5 s"};
        QTest::newRow("trickling below the floor rate, then good")
            << QStringList{"trickle", "good"} << stored << "" << false << "1,1"
            << QStringList{"0 the server sent less than 4096 bytes/s for 0.5 s"};
        // Each piece puts the silence off: a body that takes longer than
        // the window, in pieces 300 ms apart under a 1 s window, is taken.
        QTest::newRow("pieces 300 ms apart, longer than the window")
            << QStringList{"pieces", "other"} << stored << "" << false << "1,0" << QStringList{};
        QTest::newRow("body cut short, then good")
            << QStringList{"cut", "good"} << stored << "" << false << "1,1"
            << QStringList{"0 the connection was closed before the whole file arrived"};
        QTest::newRow("not a database, then good")
            << QStringList{"html", "good"} << stored << "" << false << "1,1"
            << QStringList{"0 not an SQLite database"};
        QTest::newRow("first good, second never asked")
            << QStringList{"good", "other"} << stored << "" << false << "1,0" << QStringList{};
        QTest::newRow("every server fails")
            << QStringList{"dead", "503", "html"} << unreadable << "not an SQLite database" << false
            << "-,1,1"
            << QStringList{"0 server unreachable", "1 the server answered with error 503",
                           "2 not an SQLite database"};
        QTest::newRow("every server down or silent")
            << QStringList{"dead", "silent"} << notFetched << "server unreachable" << true << "-,1"
            << QStringList{"0 server unreachable", "1 the server sent nothing for 0.5 s"};
        QTest::newRow("one server, down: no line per server")
            << QStringList{"dead"} << notFetched << "server unreachable" << true << "-"
            << QStringList{};
    }
    void mirrors()
    {
        QFETCH(QStringList, kinds);
        QFETCH(int, outcome);
        QFETCH(QString, reason);
        QFETCH(bool, offline);
        QFETCH(QString, asked);
        QFETCH(QStringList, failures);

        ScopedWorkDir work;
        const QByteArray old = libraryBytes(QStringLiteral("Old"));
        const QByteArray fresh = libraryBytes(QStringLiteral("New"));
        TestDb::WriteFile(QStringLiteral("library.db"), old);
        const QString path = QStringLiteral("library.db");
        std::vector<std::unique_ptr<TestHttpServer>> servers;
        LibraryFetch::Setup setup;
        setup.silenceMs = 500;
        for (const QString& kind : kinds) {
            servers.push_back(std::make_unique<TestHttpServer>());
            TestHttpServer& server = *servers.back();
            setup.servers.append({server.baseUrl(), server.port()});
            if (kind == "dead")
                setup.servers.last().port = ClosedPort();
            else if (kind == "good")
                server.setFile(path, fresh);
            else if (kind == "other")
                server.setFile(path, libraryBytes(QStringLiteral("Other")));
            else if (kind == "503")
                server.setStatus(path, 503, "busy");
            else if (kind == "silent")
                server.setStall(path, fresh.size());
            else if (kind == "trickle")
                server.setPieces(path, fresh, 16, 50);
            else if (kind == "pieces") {
                server.setPieces(path, fresh, int(fresh.size() / 6) + 1, 300);
                setup.silenceMs = 1000;
                setup.floorBytesPerSecond = 1024;
            } else if (kind == "cut")
                server.setCutAfter(path, fresh, fresh.size() / 2);
            else if (kind == "html")
                server.setFile(path, "<html>a portal login page</html>");
        }

        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(int(fetch.outcome()), outcome);
        QCOMPARE(fetch.reason(), reason);
        QCOMPARE(fetch.serverUnreachable(), offline);
        QCOMPARE(TestDb::ReadFile(path),
                 outcome == int(LibraryFetch::Outcome::Stored) ? fresh : old);

        const QStringList counts = asked.split(QLatin1Char(','));
        for (int i = 0; i < counts.size(); ++i)
            if (counts.at(i) != "-")
                QCOMPARE(servers.at(size_t(i))->requestCount(path), counts.at(i).toInt());
        QStringList expected;
        for (const QString& failure : failures) {
            const int index = failure.section(QLatin1Char(' '), 0, 0).toInt();
            expected << QStringLiteral("library.db from %1 not used: %2")
                            .arg(setup.servers.at(index).label(),
                                 failure.section(QLatin1Char(' '), 1));
        }
        QStringList logged;
        for (const QString& line :
             QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("kel.log"), {})).split('\n'))
            if (line.contains(QLatin1String("] library.db from ")))
                logged << line.section(QStringLiteral("] "), 1);
        QCOMPARE(logged, expected);
    }

    // The validators of the stored copy go to the server that made them:
    // the next fetch gets a 304, library.db is not rewritten and the fetch
    // says it is current. A library changed on the server comes whole and
    // is stored. Another server never sees the first one's validators.
    void conditional_data()
    {
        QTest::addColumn<bool>("nginx");
        QTest::newRow("nginx") << true;
        QTest::newRow("fixture server") << false;
    }
    void conditional()
    {
        QFETCH(bool, nginx);
        ScopedWorkDir work;
        const QString path = QStringLiteral("library.db");
        const QByteArray first = libraryBytes(QStringLiteral("First"));
        const QByteArray second = libraryBytes(QStringLiteral("Second"));
        TestDb::WriteFile(QStringLiteral("served/library.db"), first);
        std::unique_ptr<NginxServer> web;
        TestHttpServer fixture;
        LibraryFetch::Setup setup;
        if (nginx) {
            web = std::make_unique<NginxServer>(work.filePath("served"));
            if (!web->isRunning())
                QSKIP(qPrintable(QStringLiteral("nginx is not available: ") + web->errorString()));
            setup.servers = {{web->baseUrl(), web->port()}};
        } else {
            fixture.setValidated(path, first, "\"first\"");
            setup.servers = {{fixture.baseUrl(), fixture.port()}};
        }
        auto fetched = [&setup](const LibraryFetch::Setup& used = {}) {
            LibraryFetch fetch;
            QSignalSpy finished(&fetch, &LibraryFetch::finished);
            fetch.start(used.servers.isEmpty() ? setup : used);
            if (!finished.wait(20000))
                return QStringLiteral("<no outcome>");
            return QString::fromLatin1(QMetaEnum::fromType<LibraryFetch::Outcome>().valueToKey(
                       int(fetch.outcome()))) +
                   QLatin1Char(' ') + fetch.reason();
        };
        auto identity = [&path] {
            struct stat info
            {
            };
            ::stat(QFile::encodeName(path).constData(), &info);
            return QByteArray::number(qulonglong(info.st_ino)) + ' ' +
                   QByteArray::number(qlonglong(info.st_mtim.tv_nsec)) + ' ' +
                   QByteArray::number(qlonglong(info.st_mtim.tv_sec));
        };

        QCOMPARE(fetched(), QStringLiteral("Stored "));
        QCOMPARE(TestDb::ReadFile(path), first);
        const QByteArray before = identity();
        QCOMPARE(fetched(), QStringLiteral("Current the stored library is current"));
        QCOMPARE(identity(), before);
        QCOMPARE(TestDb::ReadFile(path), first);
        if (!nginx) {
            const QList<TestHttpServer::Request> asked = LibraryRequests(fixture);
            QCOMPARE(asked.size(), 2);
            QCOMPARE(asked.at(0).header("If-None-Match"), QByteArray());
            QCOMPARE(asked.at(1).header("If-None-Match"), QByteArray("\"first\""));
        }

        // Changed on the server: whole, and stored.
        if (nginx) {
            TestDb::WriteFile(QStringLiteral("served/library.db"), second);
            QFile served(QStringLiteral("served/library.db"));
            QVERIFY(served.open(QIODevice::ReadWrite));
            QVERIFY(served.setFileTime(QDateTime::currentDateTime().addSecs(60),
                                       QFileDevice::FileModificationTime));
        } else {
            fixture.setValidated(path, second, "\"second\"");
        }
        QCOMPARE(fetched(), QStringLiteral("Stored "));
        QCOMPARE(TestDb::ReadFile(path), second);

        // Another server asked first gets no validators of this one.
        TestHttpServer other;
        other.setFile(path, first);
        LibraryFetch::Setup both = setup;
        both.servers.prepend({other.baseUrl(), other.port()});
        QCOMPARE(fetched(both), QStringLiteral("Stored "));
        const QList<TestHttpServer::Request> asked = LibraryRequests(other);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().header("If-None-Match"), QByteArray());
        QCOMPARE(asked.first().header("If-Modified-Since"), QByteArray());
        QCOMPARE(TestDb::ReadFile(path), first);
    }

    // With a key the signature decides before anything reads the library,
    // and the reason says what was wrong with it. A key line that holds no
    // key refuses at once, without asking any server.
    void signature_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("requests"); // of library.db

        QTest::newRow("missing") << "404"
                                 << "its signature is missing" << 1;
        QTest::newRow("endless") << "endless"
                                 << "its signature is larger than 4096 bytes" << 1;
        // Fetched once more: a publish may have been caught in between.
        QTest::newRow("not by the key") << "wrong"
                                        << "its signature does not match" << 2;
        QTest::newRow("key line without a usable key")
            << "nokey"
            << "the public key in the settings is not usable" << 0;
    }
    void signature()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(int, requests);
        ScopedWorkDir work;
        const QByteArray old = libraryBytes(QStringLiteral("Old"));
        TestDb::WriteFile(QStringLiteral("library.db"), old);
        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), libraryBytes(QStringLiteral("New")));
        if (kind == "404")
            server.setStatus(QStringLiteral("library.db.sig"), 404, "missing");
        else if (kind == "endless")
            server.setNoContentLength(QStringLiteral("library.db.sig"), noise(1 << 20));
        else
            server.setFile(QStringLiteral("library.db.sig"), noise(64));
        LibraryFetch::Setup setup;
        setup.servers = {{server.baseUrl(), server.port()}};
        setup.keyConfigured = true;
        if (kind != "nokey")
            setup.publicKey = noise(32);
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Unverified);
        QCOMPARE(fetch.reason(), reason);
        QCOMPARE(server.requestCount(QStringLiteral("library.db")), requests);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), old);
        QVERIFY(TestDb::ReadFile(QStringLiteral("kel.log"))
                    .contains("library.db not used: " + reason.toLatin1()));
    }

    // After library.db, the server is asked for the successor of the
    // library held (next/<its SHA-256>): a cache that keeps library.db for
    // years hands out an old one, and the walk brings the newest, each step
    // fetched as an object and judged as library.db is, up to the bound.
    // Whatever goes wrong on the way leaves the library last stored.
    void successorsWalk_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("steps");   // successors published after the served library
        QTest::addColumn<int>("held");    // index of the library held at the end
        QTest::addColumn<int>("asked");   // requests for next/ files
        QTest::addColumn<QString>("log"); // in the program log; empty: no such line
        QTest::newRow("no successor") << QString() << 0 << 0 << 1 << QString();
        QTest::newRow("one successor") << QString() << 1 << 1 << 2 << QString();
        QTest::newRow("two successors") << QString() << 2 << 2 << 3 << QString();
        QTest::newRow("successor's object not its digest")
            << "tampered" << 2 << 0 << 1 << "its SHA-256 is not the one that names it";
        QTest::newRow("successor's object missing")
            << "object 404" << 2 << 0 << 1 << "not found on the server";
        QTest::newRow("successor file not one")
            << "garbage" << 1 << 0 << 1 << "the successor file is not one";
        QTest::newRow("successor's library no library")
            << "not a library" << 1 << 0 << 1 << "not an SQLite database";
        QTest::newRow("server error on the successor")
            << "500" << 1 << 0 << 1 << "the server answered with error 500";
        // Two libraries that name each other: the walk stops at its bound.
        QTest::newRow("a loop, at the bound")
            << "loop" << 1 << LibrarySuccessor::kMaxSteps % 2 << LibrarySuccessor::kMaxSteps
            << "more than 32 successors in a row";
    }
    void successorsWalk()
    {
        QFETCH(QString, fault);
        QFETCH(int, steps);
        QFETCH(int, held);
        QFETCH(int, asked);
        QFETCH(QString, log);
        ScopedWorkDir work;
        TestHttpServer server;
        QList<QByteArray> libraries;
        for (int i = 0; i <= steps; ++i)
            libraries << libraryBytes(QStringLiteral("V%1").arg(i));
        if (fault == "not a library")
            libraries[1] = noise(4096);
        const auto sha256 = [](const QByteArray& bytes) {
            return QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        };
        server.setFile(QStringLiteral("library.db"), libraries.first());
        for (int i = 1; i <= steps; ++i) {
            LibrarySuccessor::Link link;
            link.serial = i;
            link.library = sha256(libraries.at(i));
            link.librarySize = libraries.at(i).size();
            server.setFile(LibrarySuccessor::ServerPath(sha256(libraries.at(i - 1))),
                           LibrarySuccessor::Write(link));
            server.setFile(GamePaths::ObjectServerPath(link.library), libraries.at(i));
        }
        const QString firstNext = LibrarySuccessor::ServerPath(sha256(libraries.first()));
        const QString firstObject = GamePaths::ObjectServerPath(sha256(libraries.value(1)));
        if (fault == "tampered")
            server.setFile(firstObject, libraryBytes(QStringLiteral("Forged")));
        else if (fault == "object 404")
            server.setStatus(firstObject, 404, "gone");
        else if (fault == "garbage")
            server.setFile(firstNext, "kel-next 1\nserial 1\n");
        else if (fault == "500")
            server.setStatus(firstNext, 500, "broken");
        else if (fault == "loop") {
            LibrarySuccessor::Link back;
            back.serial = 2;
            back.library = sha256(libraries.first());
            back.librarySize = libraries.first().size();
            server.setFile(LibrarySuccessor::ServerPath(sha256(libraries.at(1))),
                           LibrarySuccessor::Write(back));
            server.setFile(GamePaths::ObjectServerPath(back.library), libraries.first());
        }
        LibraryFetch::Setup setup;
        setup.servers = {{server.baseUrl(), server.port()}};
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.size(), 1);
        // The library served was stored; a successor stored is too.
        QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), libraries.at(held));
        int nextRequests = 0;
        for (const TestHttpServer::Request& request : server.requests())
            nextRequests += request.target.startsWith("/next/") ? 1 : 0;
        QCOMPARE(nextRequests, asked);
        const QByteArray written = TestDb::ReadFile(QStringLiteral("kel.log"), "");
        if (log.isEmpty())
            QVERIFY2(!written.contains("successor"), written.constData());
        else
            QVERIFY2(written.contains("successor of library.db not used: " + log.toLatin1()),
                     written.constData());
        // Only library.db and the log are left.
        QStringList left = QDir().entryList(QDir::Files | QDir::Hidden);
        left.removeAll(QStringLiteral("kel.log"));
        QCOMPARE(left, QStringList{"library.db"});
    }

    // Given up at any moment (the window closed while the library arrives,
    // is checked or is stored, or the fetch started again): nothing waits
    // for it, library.db is the old or the new one, whole, and no name is
    // left behind in the working folder or the temporary one.
    void givenUpAtAnyMoment()
    {
        ScopedWorkDir work;
        const ScopedTempFolder tmp(work.filePath(QStringLiteral("tmp")));
        QList<TestDb::GameRow> rows;
        for (int i = 0; i < 3000; ++i)
            rows.append({QStringLiteral("Game %1").arg(i), QStringLiteral("U%1").arg(i),
                         QStringLiteral("nick"), QVariant(), QByteArray(200, 'd')});
        TestDb::WriteLibrary(QStringLiteral("made.db"), rows);
        const QByteArray fresh = TestDb::ReadFile(QStringLiteral("made.db"));
        QFile::remove(QStringLiteral("made.db"));
        const QByteArray old = libraryBytes(QStringLiteral("Old"));
        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), fresh);
        LibraryFetch::Setup setup;
        setup.servers = {{server.baseUrl(), server.port()}};

        auto leftOver = [] {
            QStringList left = QDir().entryList(QDir::Files | QDir::Hidden);
            left.removeAll(QStringLiteral("kel.log"));
            left.removeAll(QStringLiteral("library.db"));
            return left + QDir(QStringLiteral("tmp")).entryList(QDir::Files | QDir::Hidden);
        };
        for (int wait = 0; wait <= 60; wait += 3) {
            TestDb::WriteFile(QStringLiteral("library.db"), old);
            {
                LibraryFetch fetch;
                fetch.start(setup);
                QTest::qWait(wait);
            }
            const QByteArray stored = TestDb::ReadFile(QStringLiteral("library.db"));
            QVERIFY2(stored == old || stored == fresh, qPrintable(QString::number(wait)));
            QVERIFY2(leftOver().isEmpty(), qPrintable(leftOver().join(QLatin1Char(' '))));
        }

        // Started again at once: one outcome, of the second start.
        TestDb::WriteFile(QStringLiteral("library.db"), old);
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), fresh);
        QVERIFY(leftOver().isEmpty());
    }

    // A launcher killed while it checked a library left a copy of it under
    // its check name: the next fetch removes the copies of processes that
    // are gone, and nothing else.
    void staleCheckNamesGo()
    {
        ScopedWorkDir work;
        const ScopedTempFolder tmp(work.filePath(QStringLiteral("tmp")));
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted());
        const qint64 gone = ended.processId();
        QVERIFY(ended.waitForFinished());
        const QString prefix = QStringLiteral("tmp/.library.db.check-");
        const QStringList names{prefix + QString::number(gone),
                                prefix + QString::number(::getppid()), prefix + "notapid",
                                QStringLiteral("tmp/other-%1").arg(gone)};
        for (const QString& name : names)
            TestDb::WriteFile(name, "copy");

        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), libraryBytes(QStringLiteral("New")));
        LibraryFetch::Setup setup;
        setup.servers = {{server.baseUrl(), server.port()}};
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
        QVERIFY(!QFile::exists(names.at(0)));
        for (const QString& name : names.mid(1))
            QVERIFY2(QFile::exists(name), qPrintable(name));
    }

    // When the working folder takes no new file, a good library is still
    // stored, written in place, as long as library.db itself is writable.
    // The folder is a tmpfs whose every inode is taken (as root), or one
    // without write permission (as a normal user).
    void folderTakesNoNewFile()
    {
        ScopedWorkDir work;
        const QByteArray old = libraryBytes(QStringLiteral("Old"));
        const QByteArray fresh = libraryBytes(QStringLiteral("New"));
        const QString folder = work.filePath(QStringLiteral("full"));
        QVERIFY(QDir().mkpath(folder));
        bool mounted = false;
        if (::geteuid() == 0) {
            // Two inodes: the folder itself and library.db.
            QCOMPARE(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                             "size=4m,nr_inodes=2"),
                     0);
            mounted = true;
        }
        const QString library = folder + QStringLiteral("/library.db");
        TestDb::WriteFile(library, old);
        QVERIFY(!QFile(folder + QStringLiteral("/probe")).open(QIODevice::WriteOnly) || !mounted);
        if (!mounted)
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);

        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), fresh);
        LibraryFetch::Setup setup;
        setup.servers = {{server.baseUrl(), server.port()}};
        setup.libraryPath = library;
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        const QByteArray stored = TestDb::ReadFile(library);
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        if (mounted)
            ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
        else
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
        QCOMPARE(stored, fresh);
        QCOMPARE(names, QStringList{"library.db"});
    }

    // https:// against nginx with TLS: a certificate from the private CA
    // named in ca_file is trusted; one from a CA the launcher was not told
    // about, or for another name, ends the transfer with the reason, and
    // nothing is stored.
    void https_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("trustCa");
        QTest::addColumn<bool>("stored");
        QTest::newRow("private CA in ca_file") << "IP:127.0.0.1" << true << true;
        QTest::newRow("untrusted CA") << "IP:127.0.0.1" << false << false;
        QTest::newRow("certificate for another name") << "DNS:other.example" << true << false;
    }
    void https()
    {
        QFETCH(QString, name);
        QFETCH(bool, trustCa);
        QFETCH(bool, stored);
        ScopedWorkDir work;
        if (!MakeTestCertificates(name))
            QSKIP("the openssl command could not make the certificates");
        const QByteArray old = libraryBytes(QStringLiteral("Old"));
        TestDb::WriteFile(QStringLiteral("library.db"), old);
        TestDb::WriteFile(QStringLiteral("served/library.db"), libraryBytes(QStringLiteral("New")));
        NginxServer nginx(work.filePath("served"), work.filePath("server.pem"),
                          work.filePath("server.key"));
        if (!nginx.isRunning())
            QSKIP(qPrintable(QStringLiteral("nginx is not available: ") + nginx.errorString()));

        RequestRules::ClearExtraCertificates();
        QString error;
        if (trustCa)
            QVERIFY2(RequestRules::TrustCaFile(work.filePath("ca.pem"), &error), qPrintable(error));
        LibraryFetch::Setup setup;
        setup.servers = {{nginx.baseUrl(), nginx.port()}};
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(20000));
        RequestRules::ClearExtraCertificates();
        if (stored) {
            QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
            QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")),
                     TestDb::ReadFile(QStringLiteral("served/library.db")));
        } else {
            QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::NotFetched);
            QVERIFY2(fetch.reason().startsWith("the server's certificate is not trusted ("),
                     qPrintable(fetch.reason()));
            QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), old);
        }
    }

    // ca_file names something that holds no certificate: refused with the
    // reason, and the trusted set stays as it was.
    void caFileWithoutCertificate()
    {
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("ca.pem"), "not a certificate\n");
        QString error;
        QVERIFY(!RequestRules::TrustCaFile(work.filePath("ca.pem"), &error));
        QVERIFY2(error.endsWith("no PEM certificate in it"), qPrintable(error));
        QVERIFY(!RequestRules::TrustCaFile(work.filePath("missing.pem"), &error));
    }
};

QTEST_GUILESS_MAIN(TestLibraryFetch)
#include "tst_libraryfetch.moc"
