// The one fetch of a run with each of its sinks, against servers on
// 127.0.0.1: a whole file streamed to its partial file, and an object held
// in memory (a chunk index, a chunk). How a server that fails, trickles,
// keeps sending slowly or sends elsewhere is treated is the fetch's rule,
// so it holds alike for both; only what the bytes mean is the sink's.
#include "download/digest.h"
#include "download/fetch.h"
#include "download/filesink.h"
#include "download/memorysink.h"
#include "download/serverlist.h"
#include "library/gamepaths.h"

#include "support/httpserver.h"
#include "support/rawhttpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

namespace {

const int kTimeout = 30000;
const QString kServerPath = QStringLiteral("nick/data/a.pak");
const QString kLocalPath = QStringLiteral("U1/nick/data/a.pak");

QByteArray Body()
{
    QByteArray body;
    for (int i = 0; body.size() < 20000; ++i)
        body += QByteArray::number(i * 7919) + ' ';
    return body.left(20000);
}

QString Sha256(const QByteArray& data)
{
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    return digest.hex();
}

// One fetch of body, named by its SHA-256, from the one server at port:
// into the partial file of data/a.pak ("file"), whose path of today the
// server may also serve, or into memory ("object"), which has no other
// name.
struct Subject
{
    Subject(const QString& kind, const QByteArray& body, quint16 port,
            const RunDefaults::RetryPolicy& retry)
    {
        const QString sha = Sha256(body);
        item.sha256 = sha;
        item.size = quint64(body.size());
        item.serverPath =
            kind == QLatin1String("file") ? kServerPath : GamePaths::ObjectServerPath(sha);
        item.path = item.serverPath;
        item.localPath = kLocalPath;
        Fetch::Options options;
        options.port = port;
        options.retry = retry;
        options.limit = item.size;
        options.servers = std::make_shared<ServerList>(
            QList<Mirrors::Server>{{QStringLiteral("http://127.0.0.1"), port}});
        if (kind == QLatin1String("file")) {
            auto file = std::make_unique<FileSink>(item, FileSink::Options(),
                                                   GamePaths::ObjectServerPath(sha));
            if (!file->begin(nullptr, 0, PartialInfo()))
                qFatal("the partial file cannot be opened");
            sink = std::move(file);
        } else {
            auto memory = std::make_unique<MemorySink>(sha, qint64(body.size()));
            held = memory.get();
            sink = std::move(memory);
        }
        fetch = std::make_unique<Fetch>(&manager, item, options, sink.get(), nullptr);
    }

    // The content where its sink puts it; empty when it is not there.
    QByteArray content() const
    {
        return held ? held->body() : TestDb::ReadFile(kLocalPath, QByteArray());
    }

    DownloadItem item;
    QNetworkAccessManager manager;
    std::unique_ptr<FetchSink> sink;
    MemorySink* held = nullptr;
    std::unique_ptr<Fetch> fetch;
};

} // namespace

class TestFetch : public QObject
{
    Q_OBJECT

private slots:
    void serverFaults_data()
    {
        QTest::addColumn<QString>("kind");  // of sink
        QTest::addColumn<QString>("fault"); // of the server, for the object's name
        QTest::addColumn<int>("outcome");   // ItemOutcome
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("reason"); // a part of the reason; empty: not checked
        const auto both = [](const char* name, const QString& fault, ItemOutcome outcome,
                             int requests, const QString& reason) {
            for (const char* kind : {"file", "object"})
                QTest::addRow("%s: %s", kind, name)
                    << QString::fromLatin1(kind) << fault << int(outcome) << requests << reason;
        };
        // Three tries (the policy's attempts): the last may succeed, and
        // none more is made.
        both("503 twice, then the body", QStringLiteral("503 x2"), ItemOutcome::Stored, 3,
             QString());
        both("503 three times", QStringLiteral("503 x3"), ItemOutcome::TransferFailed, 3,
             QString());
        // Bytes keep a fetch going only above the floor rate...
        both("a trickle below the floor rate", QStringLiteral("trickle"),
             ItemOutcome::TransferFailed, 3, QStringLiteral("less than 4096 bytes/s"));
        // ...and every one of them puts the silence off: pieces 300 ms
        // apart under a 1 s window take longer than the window, once.
        both("pieces slower than the window, none silent that long", QStringLiteral("pieces"),
             ItemOutcome::Stored, 1, QString());
        // A redirect is never followed; for a file the path of today is
        // asked instead, an object has none.
        QTest::newRow("file: redirect for the object")
            << "file"
            << "redirect" << int(ItemOutcome::Stored) << 2 << QString();
        QTest::newRow("object: redirect for the object")
            << "object"
            << "redirect" << int(ItemOutcome::NotOnServer) << 1 << QStringLiteral("redirected");
        // Other bytes under the name: a chunk is asked again (a proxy or a
        // cut may have damaged it); a whole file with one server fails at
        // once, as its path of today would hold the same.
        QTest::newRow("file: other bytes under the name")
            << "file"
            << "other bytes" << int(ItemOutcome::DigestMismatch) << 1 << QString();
        QTest::newRow("object: other bytes under the name")
            << "object"
            << "other bytes" << int(ItemOutcome::DigestMismatch) << 3
            << QStringLiteral("not the one that names it");
    }
    void serverFaults()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(int, outcome);
        QFETCH(int, requests);
        QFETCH(QString, reason);
        ScopedWorkDir work;
        const QByteArray body = Body();
        const QString object = GamePaths::ObjectServerPath(Sha256(body));
        RawHttpServer raw;
        TestHttpServer server;
        quint16 port = server.port();
        RunDefaults::RetryPolicy retry;
        retry.backoffMs = 10;
        retry.stallMs = 1000;
        server.setFile(kServerPath, body);
        if (fault.startsWith(QLatin1String("503"))) {
            raw.setFailures(object, fault.endsWith(QLatin1Char('2')) ? 2 : 3, body);
            raw.setFile(kServerPath, body);
            port = raw.port();
        } else if (fault == QLatin1String("trickle")) {
            // 16 bytes every 50 ms: never silent, far below 4 KiB/s.
            server.setPieces(object, body, 16, 50);
            retry.stallMs = 500;
        } else if (fault == QLatin1String("pieces")) {
            server.setPieces(object, body, int(body.size() / 4) + 1, 300);
            retry.floorBytesPerSecond = 0;
        } else if (fault == QLatin1String("redirect")) {
            server.setRedirect(object, QStringLiteral("/elsewhere"));
        } else if (fault == QLatin1String("other bytes")) {
            server.setFile(object, QByteArray(body.size(), 'o'));
        } else {
            server.setFile(object, body);
        }
        Subject subject(kind, body, port, retry);
        QSignalSpy done(subject.fetch.get(), &Fetch::done);
        subject.fetch->start();
        QVERIFY(done.wait(kTimeout));
        QCOMPARE(done.size(), 1);
        const auto got = done.first().at(0).value<ItemOutcome>();
        const QString words = done.first().at(1).toString();
        QVERIFY2(int(got) == outcome,
                 qPrintable(
                     QStringLiteral("%1: %2").arg(QVariant::fromValue(got).toString()).arg(words)));
        QCOMPARE(subject.fetch->requests(), requests);
        QVERIFY2(words.contains(reason), qPrintable(words));
        if (got == ItemOutcome::Stored)
            QVERIFY(subject.content() == body);
        else
            QVERIFY(subject.content().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFetch)
#include "tst_fetch.moc"
