#include "download/bandwidthlimiter.h"
#include "download/filetransfer.h"
#include "download/objectfetch.h"
#include "library/gamepaths.h"
#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace {

constexpr qint64 kMs = 1000000; // nanoseconds
constexpr quint64 kKiB = 1024;
constexpr quint64 kMiB = 1024 * 1024;

// A limiter on a clock the test moves by hand.
struct ManualLimiter
{
    qint64 now = 0;
    BandwidthLimiter limiter{[this] { return now; }};
};

// Readers that read whenever the limiter lets them, each with more bytes
// waiting than it could ever be granted, for `ms` of the manual clock in
// steps of one millisecond; one that was granted bytes asks again at once.
// Returns what each was granted.
QList<qint64> ReadGreedily(ManualLimiter& m, const QList<int>& ids, int ms)
{
    const qsizetype readers = ids.size();
    QList<qint64> got(readers, 0);
    QList<qint64> askAt(readers, m.now);
    const qint64 end = m.now + ms * kMs;
    for (; m.now < end; m.now += kMs) {
        for (qsizetype r = 0; r < readers; ++r) {
            if (askAt[r] > m.now)
                continue;
            const BandwidthLimiter::Grant grant = m.limiter.take(ids[r], qint64(1) << 30);
            got[r] += grant.bytes;
            // A reader told to wait is asked back no later than the limit.
            if (grant.bytes == 0 &&
                (grant.waitMs < 1 || grant.waitMs > BandwidthLimiter::kMaxWaitMs))
                return {};
            askAt[r] = m.now + (grant.bytes > 0 ? 0 : grant.waitMs * kMs);
        }
    }
    return got;
}

qint64 Sum(const QList<qint64>& values)
{
    qint64 total = 0;
    for (const qint64 v : values)
        total += v;
    return total;
}

QByteArray RandomBytes(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char& c : data)
        c = char(generator.generate());
    return data;
}

// The shared cap is the process's: each test sets the rate it needs and
// leaves none behind.
struct SharedRate
{
    explicit SharedRate(quint64 rate) { BandwidthLimiter::Shared().setRate(rate); }
    ~SharedRate() { BandwidthLimiter::Shared().setRate(0); }
};

} // namespace

class TestBandwidthLimiter : public QObject
{
    Q_OBJECT

private slots:
    // However many readers share it, together they get the rate (give or
    // take one bucket), and each about its share.
    void sharedBudget_data()
    {
        QTest::addColumn<quint64>("rate");
        QTest::addColumn<int>("readers");
        QTest::newRow("1 MiB/s, one reader") << kMiB << 1;
        QTest::newRow("1 MiB/s, eight readers") << kMiB << 8;
        QTest::newRow("10 MiB/s, sixteen readers") << 10 * kMiB << 16;
        QTest::newRow("50 MiB/s, eight readers") << 50 * kMiB << 8;
        QTest::newRow("20 KiB/s, eight readers") << 20 * kKiB << 8;
    }
    void sharedBudget()
    {
        QFETCH(quint64, rate);
        QFETCH(int, readers);
        ManualLimiter m;
        m.limiter.setRate(rate);
        QList<int> ids;
        for (int r = 0; r < readers; ++r)
            ids << m.limiter.join();
        const QList<qint64> got = ReadGreedily(m, ids, 10000);
        QCOMPARE(got.size(), readers);
        const double total = double(Sum(got));
        const double expected = double(rate) * 10;
        // Short by at most what the bucket (a fifth of a second) holds.
        const double bucket = std::max(double(rate) * 0.2, 16384.0);
        QVERIFY2(total <= expected && total >= expected - bucket,
                 qPrintable(QStringLiteral("%1 of %2 bytes").arg(total).arg(expected)));
        for (const qint64 part : got)
            QVERIFY2(double(part) >= total / readers * 0.8,
                     qPrintable(QStringLiteral("one reader got %1 of %2").arg(part).arg(total)));
    }

    // 0 means no cap: everything asked for is granted, and a cap removed
    // while readers wait lets them through at once.
    void noCap()
    {
        ManualLimiter m;
        const int id = m.limiter.join();
        const BandwidthLimiter::Grant free = m.limiter.take(id, qint64(1) << 40);
        QCOMPARE(free.bytes, qint64(1) << 40);
        QCOMPARE(free.waitMs, 0);

        // Ten seconds without a cap earn no credit under the one set then.
        m.now += 10000 * kMs;
        m.limiter.setRate(kKiB);
        QCOMPARE(m.limiter.take(id, kKiB).bytes, 0);
        m.limiter.setRate(0);
        QCOMPARE(m.limiter.take(id, qint64(1) << 40).bytes, qint64(1) << 40);
    }

    // A new rate holds from the moment it is set, for readers already
    // waiting too: one told to wait under a low cap is asked back soon
    // enough to see a raised one, and a lowered cap leaves no burst.
    void rateChangeApplies()
    {
        ManualLimiter m;
        m.limiter.setRate(kKiB); // a share takes seconds at this rate
        const QList<int> ids{m.limiter.join()};
        const BandwidthLimiter::Grant wait = m.limiter.take(ids[0], kMiB);
        QCOMPARE(wait.bytes, 0);
        QCOMPARE(wait.waitMs, BandwidthLimiter::kMaxWaitMs);

        // Raised: over four seconds, the rate, less what may still be in
        // the bucket (a fifth of a second) at the end.
        m.limiter.setRate(10 * kMiB);
        m.now += wait.waitMs * kMs;
        QVERIFY(m.limiter.take(ids[0], kMiB).bytes > 0);
        const double raised = double(Sum(ReadGreedily(m, ids, 4000)));
        QVERIFY2(raised <= 40.0 * kMiB && raised >= 38.0 * kMiB,
                 qPrintable(QString::number(raised)));

        // Lowered: what the bucket held at the high rate is cut to what
        // the low rate's bucket holds (20 KiB).
        m.limiter.setRate(100 * kKiB);
        const double lowered = double(Sum(ReadGreedily(m, ids, 2000)));
        QVERIFY2(lowered <= 220.0 * kKiB && lowered >= 180.0 * kKiB,
                 qPrintable(QString::number(lowered)));
    }

    // A transfer held back by the cap, with grants further apart than its
    // stall time, ends only once the cap has let every byte through: one
    // request, the right bytes, no sooner than the rate allows.
    void cappedTransfer_data()
    {
        QTest::addColumn<bool>("object");
        QTest::newRow("whole file") << false;
        QTest::newRow("chunk object") << true;
    }
    void cappedTransfer()
    {
        QFETCH(bool, object);
        ScopedWorkDir work;
        TestHttpServer http;
        const QByteArray body = RandomBytes(40 * 1024);
        const QString sha =
            QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        const QString path =
            object ? GamePaths::ObjectServerPath(sha) : QStringLiteral("nick/data.pak");
        http.setFile(path, body);
        QNetworkAccessManager manager;
        // One reader's share (half of a 16 KiB bucket) comes every half
        // second: longer than the stall time.
        constexpr int kStallMs = 200;
        const quint64 rate = 16 * kKiB;
        SharedRate cap(rate);
        QElapsedTimer clock;
        clock.start();
        if (object) {
            ObjectFetch::Options options;
            options.baseUrl = QStringLiteral("http://127.0.0.1");
            options.port = http.port();
            options.retry.stallMs = kStallMs;
            options.retry.attempts = 1;
            ObjectFetch fetch(&manager, sha, options, nullptr);
            QSignalSpy done(&fetch, &ObjectFetch::done);
            fetch.start();
            QVERIFY(done.wait(20000));
            QCOMPARE(done.first().at(0).value<ObjectFetch::Result>(), ObjectFetch::Result::Fetched);
            QVERIFY(fetch.body() == body);
        } else {
            DownloadItem item;
            item.path = path;
            item.url = QStringLiteral("http://127.0.0.1/") + path;
            item.localPath = path;
            item.crc = TestDb::Md5(body);
            item.size = quint64(body.size());
            FileTransfer::Options options;
            options.port = http.port();
            options.retry.stallMs = kStallMs;
            options.retry.attempts = 1;
            FileTransfer transfer(&manager, item, options, nullptr);
            QSignalSpy done(&transfer, &FileTransfer::done);
            transfer.start();
            QVERIFY(done.wait(20000));
            QCOMPARE(done.first().at(0).value<ItemOutcome>(), ItemOutcome::Stored);
            QCOMPARE(TestDb::ReadFile(path), body);
        }
        QCOMPARE(http.requestCount(path), 1);
        // Bytes granted by a time are at most the rate times it.
        QVERIFY2(clock.elapsed() >= qint64(body.size()) * 1000 / qint64(rate) - 50,
                 qPrintable(QString::number(clock.elapsed())));
    }

    // A cap lifted while a transfer is held back by it applies to that
    // transfer at once.
    void capLiftedMidTransfer()
    {
        ScopedWorkDir work;
        TestHttpServer http;
        const QByteArray body = RandomBytes(512 * 1024); // half a minute at the cap
        const QString path = QStringLiteral("nick/big.pak");
        http.setFile(path, body);
        QNetworkAccessManager manager;
        DownloadItem item;
        item.path = path;
        item.url = QStringLiteral("http://127.0.0.1/") + path;
        item.localPath = path;
        item.crc = TestDb::Md5(body);
        item.size = quint64(body.size());
        FileTransfer::Options options;
        options.port = http.port();
        SharedRate cap(16 * kKiB);
        FileTransfer transfer(&manager, item, options, nullptr);
        QSignalSpy progress(&transfer, &FileTransfer::progress);
        QSignalSpy done(&transfer, &FileTransfer::done);
        transfer.start();
        QVERIFY(progress.wait(10000));
        QVERIFY(done.isEmpty());
        QElapsedTimer clock;
        clock.start();
        BandwidthLimiter::Shared().setRate(0);
        QVERIFY(done.wait(10000));
        QCOMPARE(done.first().at(0).value<ItemOutcome>(), ItemOutcome::Stored);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(TestDb::ReadFile(path), body);
    }
};

QTEST_MAIN(TestBandwidthLimiter)
#include "tst_bandwidthlimiter.moc"
