// The one way the launcher opens an SQLite file: what it refuses to read,
// where it stops a query, and that it leaves no file and no connection
// behind.
#include "base/sqlitehandle.h"
#include "library/gamelibrary.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

const QString kPrefix = QString::fromLatin1(GameLibrary::LibraryConnection);

// A SELECT that never ends by itself.
const QString kEndless =
    QStringLiteral("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r) ");

// Runs sql and reads every row, as the readers do.
bool RunAndRead(SqliteHandle& handle, const QString& sql, qint64* rows)
{
    QSqlQuery query(handle.database());
    query.setForwardOnly(true);
    *rows = 0;
    if (query.exec(sql)) {
        while (query.next())
            ++*rows;
    }
    return handle.succeeded(query);
}

// The two ways a handle reads a file: opening it, or a copy of its bytes
// loaded into memory (Image). Both must give the same answers.
enum class Way
{
    File,
    Image
};
const QList<Way> kWays{Way::File, Way::Image};

const char* WayName(Way way)
{
    return way == Way::File ? "file" : "image";
}

std::unique_ptr<SqliteHandle> Read(Way way, const QString& path,
                                   qint64 limit = SqliteHandle::kDefaultStepLimit)
{
    if (way == Way::File)
        return std::make_unique<SqliteHandle>(path, kPrefix, SqliteHandle::Mode::ReadOnly, limit);
    auto handle =
        std::make_unique<SqliteHandle>(QString(), kPrefix, SqliteHandle::Mode::Image, limit);
    if (!handle->load(TestDb::ReadFile(path, {}), path))
        qWarning("%s", qPrintable(handle->errorString()));
    return handle;
}

} // namespace

class TestSqliteHandle : public QObject
{
    Q_OBJECT

private slots:
    void realTablesOnly_data()
    {
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("table") << QStringList{"CREATE TABLE games (uuid TEXT)"} << true;
        QTest::newRow("table in other letter case")
            << QStringList{"CREATE TABLE GAMES (uuid TEXT)"} << true;
        QTest::newRow("view") << QStringList{"CREATE TABLE t (uuid TEXT)",
                                             "CREATE VIEW games AS SELECT uuid FROM t"}
                              << false;
        QTest::newRow("endless recursive view")
            << QStringList{QStringLiteral("CREATE VIEW games AS ") + kEndless +
                           QStringLiteral("SELECT n AS uuid FROM r")}
            << false;
        QTest::newRow("virtual table")
            << QStringList{"CREATE VIRTUAL TABLE games USING fts5(uuid)"} << false;
        QTest::newRow("only an index of that name")
            << QStringList{"CREATE TABLE t (uuid TEXT)", "CREATE INDEX games ON t (uuid)"} << false;
        QTest::newRow("a longer name") << QStringList{"CREATE TABLE games2 (uuid TEXT)"} << false;
        QTest::newRow("no tables") << QStringList{"PRAGMA user_version=1"} << false;
    }
    void realTablesOnly()
    {
        QFETCH(QStringList, sql);
        QFETCH(bool, accepted);
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("library.db"), sql);
        for (Way way : kWays) {
            const auto handle = Read(way, QStringLiteral("library.db"));
            QVERIFY2(handle->isOpen(), WayName(way));
            QVERIFY2(handle->hasTable(QStringLiteral("games")) == accepted, WayName(way));
            if (!accepted)
                QVERIFY2(handle->errorString().contains(QStringLiteral("no table games")),
                         qPrintable(handle->errorString()));
        }
    }

    // Files that are no database at all fail with the driver's reason.
    void notADatabase()
    {
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("library.db"), QByteArray(4096, 'x'));
        for (Way way : kWays) {
            const auto handle = Read(way, QStringLiteral("library.db"));
            QVERIFY2(!handle->hasTable(QStringLiteral("games")), WayName(way));
            QVERIFY2(handle->errorString().startsWith(QStringLiteral("library.db: ")) &&
                         handle->errorString().contains(QStringLiteral("not a database")),
                     qPrintable(handle->errorString()));
        }
    }

    // One handle reads image after image: each load replaces what it
    // reads, names its own source, and starts its step budget afresh.
    void imagesReplaceEachOther()
    {
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("a.db"), {"CREATE TABLE games (uuid TEXT)"});
        TestDb::WriteSql(QStringLiteral("b.db"), {"CREATE TABLE other (uuid TEXT)"});
        SqliteHandle handle(QString(), kPrefix, SqliteHandle::Mode::Image, 1'000'000);
        QVERIFY(handle.isOpen());
        QVERIFY(handle.load(TestDb::ReadFile(QStringLiteral("a.db"), {}), QStringLiteral("a.db")));
        QVERIFY(handle.hasTable(QStringLiteral("games")));
        qint64 rows = 0;
        QVERIFY(!RunAndRead(handle, kEndless + QStringLiteral("SELECT n FROM r"), &rows));
        QVERIFY(handle.overLimit());

        QVERIFY(handle.load(TestDb::ReadFile(QStringLiteral("b.db"), {}), QStringLiteral("b.db")));
        QVERIFY(!handle.overLimit());
        QVERIFY(!handle.hasTable(QStringLiteral("games")));
        QVERIFY2(handle.errorString().startsWith(QStringLiteral("b.db: ")),
                 qPrintable(handle.errorString()));
        QVERIFY(handle.hasTable(QStringLiteral("other")));

        // Nothing to load is refused in words, and leaves no table behind.
        QVERIFY(!handle.load(QByteArray(), QStringLiteral("empty.db")));
        QVERIFY2(handle.errorString().contains(QStringLiteral("empty")),
                 qPrintable(handle.errorString()));
    }

    // Queries that would run for ever, or far longer than any real file
    // needs, are stopped at the limit; ordinary ones below it are not.
    void queryCostIsBounded_data()
    {
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("stopped");
        const QStringList rows{"CREATE TABLE t (n INTEGER)",
                               "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r "
                               "WHERE n < 1000) INSERT INTO t SELECT n FROM r"};
        QTest::newRow("endless recursion, streamed")
            << QStringList{} << kEndless + QStringLiteral("SELECT n FROM r") << true;
        QTest::newRow("endless recursion, sorted")
            << QStringList{} << kEndless + QStringLiteral("SELECT n FROM r ORDER BY n DESC")
            << true;
        QTest::newRow("endless recursion behind a view")
            << QStringList{QStringLiteral("CREATE VIEW games AS ") + kEndless +
                           QStringLiteral("SELECT n AS uuid FROM r")}
            << QStringLiteral("SELECT uuid FROM games") << true;
        QTest::newRow("join of a thousand rows with itself three times")
            << rows << QStringLiteral("SELECT count(*) FROM t a, t b, t c") << true;
        // Ends by itself within a second or so, but costs millions of
        // steps: only a budget that is charged stops it.
        QTest::newRow("a million rows, finite")
            << rows << QStringLiteral("SELECT count(*) FROM t a, t b") << true;
        QTest::newRow("a thousand rows") << rows << QStringLiteral("SELECT n FROM t") << false;
        QTest::newRow("a thousand rows joined once")
            << rows << QStringLiteral("SELECT a.n FROM t a JOIN t b ON a.n = b.n") << false;
    }
    void queryCostIsBounded()
    {
        QFETCH(QStringList, sql);
        QFETCH(QString, query);
        QFETCH(bool, stopped);
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("file.db"),
                         sql.isEmpty() ? QStringList{"PRAGMA user_version=1"} : sql);
        // Far below the default, so a stopped query ends at once; a
        // thousand-row read needs some tens of thousands of steps.
        for (Way way : kWays) {
            const auto handle = Read(way, QStringLiteral("file.db"), 1'000'000);
            qint64 rows = 0;
            QVERIFY2(RunAndRead(*handle, query, &rows) == !stopped, WayName(way));
            QVERIFY2(handle->overLimit() == stopped, WayName(way));
            if (stopped) {
                QVERIFY2(handle->errorString().contains(QStringLiteral("stopped after 1000000")),
                         qPrintable(handle->errorString()));
                QVERIFY(rows < 1'000'000);
                // The handle stays stopped: nothing more is read from the file.
                QVERIFY(!RunAndRead(*handle, QStringLiteral("SELECT 1"), &rows));
            } else {
                QCOMPARE(rows, qint64(1000));
            }
        }
    }

    // The default limit stops an endless query by itself.
    void defaultLimitStopsEndlessQuery()
    {
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("file.db"), {"PRAGMA user_version=1"});
        SqliteHandle handle(QStringLiteral("file.db"), kPrefix);
        qint64 rows = 0;
        QVERIFY(!RunAndRead(handle, kEndless + QStringLiteral("SELECT n FROM r"), &rows));
        QVERIFY(handle.overLimit());
    }

    // Reading never creates, changes or empties a file.
    void readOnly_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing file") << QStringLiteral("library.db")
                                      << QStringLiteral("library.db: the file does not exist");
        QTest::newRow("missing folder")
            << QStringLiteral("U1/nick/game.kel")
            << QStringLiteral("U1/nick/game.kel: the file does not exist");
        QTest::newRow("a folder") << QStringLiteral("folder.db")
                                  << QStringLiteral("folder.db: it is not a file");
    }
    void readOnly()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        ScopedWorkDir work;
        QVERIFY(QDir().mkpath(QStringLiteral("folder.db")));
        {
            SqliteHandle handle(path, kPrefix);
            QVERIFY(!handle.isOpen());
            QVERIFY(!handle.hasTable(QStringLiteral("games")));
            QCOMPARE(handle.errorString(), reason);
        }
        QCOMPARE(QFileInfo(path).isFile(), false);
        QVERIFY(!QFileInfo::exists(QStringLiteral("U1")));
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList());
    }
    void readOnlyDoesNotWrite()
    {
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("file.db"), {"CREATE TABLE t (n INTEGER)"});
        const QByteArray before = TestDb::ReadFile(QStringLiteral("file.db"));
        {
            SqliteHandle handle(QStringLiteral("file.db"), kPrefix);
            QSqlQuery query(handle.database());
            QVERIFY(!query.exec(QStringLiteral("INSERT INTO t VALUES (1)")));
            QVERIFY(!handle.succeeded(query));
            QVERIFY(handle.errorString().contains(QStringLiteral("readonly")));
        }
        QCOMPARE(TestDb::ReadFile(QStringLiteral("file.db")), before);
    }

    void createAndWrite()
    {
        ScopedWorkDir work;
        {
            SqliteHandle handle(QStringLiteral("new.db"), kPrefix, SqliteHandle::Mode::Create);
            QVERIFY(handle.isOpen());
            QSqlQuery query(handle.database());
            QVERIFY(query.exec(QStringLiteral("CREATE TABLE games (uuid TEXT)")));
        }
        SqliteHandle again(QStringLiteral("new.db"), kPrefix, SqliteHandle::Mode::Create);
        QVERIFY(!again.isOpen());
        QCOMPARE(again.errorString(), QStringLiteral("new.db: the file exists already"));
        SqliteHandle reader(QStringLiteral("new.db"), kPrefix);
        QVERIFY(reader.hasTable(QStringLiteral("games")));
    }

    // Handles on the same file live side by side, each under a name of its
    // own that starts with the given one, in any thread, and take their
    // connection with them.
    void connectionsAreScoped()
    {
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("library.db"), {"CREATE TABLE games (uuid TEXT)"});
        const QString path = QDir::current().absoluteFilePath(QStringLiteral("library.db"));
        auto first = std::make_unique<SqliteHandle>(path, kPrefix);
        SqliteHandle second(path, kPrefix);
        QVERIFY(first->connectionName() != second.connectionName());
        QVERIFY(first->connectionName().startsWith(kPrefix));
        QVERIFY(second.connectionName().startsWith(kPrefix));

        QString workerName;
        bool workerRead = false;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            SqliteHandle own(path, kPrefix);
            workerName = own.connectionName();
            workerRead = own.hasTable(QStringLiteral("games"));
        }));
        worker->start();
        QVERIFY(worker->wait(QDeadlineTimer(10000)));
        QVERIFY(workerRead);
        QVERIFY(workerName.startsWith(kPrefix));
        QVERIFY(!QSqlDatabase::contains(workerName));

        first.reset();
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList{second.connectionName()});
        QVERIFY(second.hasTable(QStringLiteral("games")));
    }
};

QTEST_GUILESS_MAIN(TestSqliteHandle)
#include "tst_sqlitehandle.moc"
