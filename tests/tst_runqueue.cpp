// The controller of the game actions, driven without a window: the queue
// and its order, one game at a time, pause and resume, cancel, failures,
// the queue file, and the speed measured over bytes actually received.
#include "actions/actionhost.h"
#include "actions/gameactions.h"
#include "actions/runmeter.h"
#include "base/diskspace.h"
#include "base/platform.h"
#include "download/downloadrun.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"

#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const int kHere = int(CurrentPlatform());
const int kRunTimeout = 10000;

GameInfo Game(const QString& uuid)
{
    GameInfo game;
    game.uuid = uuid;
    game.title = QStringLiteral("Game ") + uuid;
    game.nickname = QStringLiteral("n") + uuid;
    return game;
}

// Games served by the fixture server, each with its own nickname, and a
// controller whose runs fetch from it.
class Fixture
{
public:
    Fixture()
    {
        QDir().mkpath(QStringLiteral("srv"));
        server.serveFolder(QDir::current().absoluteFilePath(QStringLiteral("srv")));
        settings.baseUrl = server.baseUrl();
        settings.port = server.port();
        settings.retry.backoffMs = 10;
        actions = std::make_unique<GameActions>(settings);
    }

    // The game's manifest lists one file, data.pak, with content; the file
    // itself is served only when served is true.
    void publish(const QString& uuid, const QByteArray& content, bool served = true)
    {
        const QString nick = Game(uuid).nickname;
        TestDb::WriteManifest(QStringLiteral("srv/%1/patch.db").arg(nick),
                              {{"data.pak", TestDb::Md5(content), content.size(), kHere}});
        if (served)
            TestDb::WriteFile(QStringLiteral("srv/%1/data.pak").arg(nick), content);
    }

    QByteArray installed(const QString& uuid) const
    {
        return TestDb::ReadFile(QStringLiteral("%1/%2/data.pak").arg(uuid, Game(uuid).nickname));
    }

    // The nickname of each request to the server, in order, with repeats
    // of the same one folded: "nA nB" when A's requests all came first.
    QString requestOrder() const
    {
        QStringList order;
        for (const TestHttpServer::Request& request : server.requests()) {
            const QString nick = QString::fromUtf8(request.target).section(QLatin1Char('/'), 1, 1);
            if (order.isEmpty() || order.last() != nick)
                order << nick;
        }
        return order.join(QLatin1Char(' '));
    }

    TestHttpServer server;
    DownloadRun::Settings settings;
    std::unique_ptr<GameActions> actions;
};

// The window's side, played by the test: every question is recorded and
// answered with answer, every notice recorded.
class Host : public ActionHost
{
public:
    ActionAnswer answer = ActionAnswer::Declined;
    QList<ActionQuestion> questions;
    QList<ActionNotice> notices;

    void ask(const ActionQuestion& question, std::function<void(ActionAnswer)> reply) override
    {
        questions.append(question);
        reply(answer);
    }
    void tell(const ActionNotice& notice) override { notices.append(notice); }
    void showRuns(const QString&) override {}
    bool openFolder(const QString&) override { return true; }
    void runDialog(const GameInfo&, DownloadMode, bool,
                   std::function<void(bool, const QString&)>) override
    {
    }
};

// Watches every status the controller reports and remembers the most runs
// it ever saw going at once.
class Watch
{
public:
    explicit Watch(GameActions& actions)
    {
        QObject::connect(&actions, &GameActions::statusChanged, &context,
                         [this](const QString& uuid, const RunStatus& status) {
                             if (status.phase == RunStatus::Phase::Offline &&
                                 phases.value(uuid) != RunStatus::Phase::Offline)
                                 holds << status.retrySeconds;
                             phases[uuid] = status.phase;
                             seen[uuid] << status.phase;
                             int going = 0;
                             for (RunStatus::Phase phase : std::as_const(phases))
                                 going += phase == RunStatus::Phase::Verifying ||
                                          phase == RunStatus::Phase::Running;
                             mostGoing = qMax(mostGoing, going);
                         });
        QObject::connect(&actions, &GameActions::runEnded, &context,
                         [this](const QString& uuid, bool succeeded) {
                             ended << uuid + (succeeded ? QString() : QStringLiteral("!"));
                         });
    }
    QObject context;
    QHash<QString, RunStatus::Phase> phases;
    QHash<QString, QList<RunStatus::Phase>> seen; // every phase of each game, in order
    QList<int> holds; // the seconds announced as each hold through an outage began
    int mostGoing = 0;
    QStringList ended; // uuids, "!" after a run that did not succeed
};

} // namespace

Q_DECLARE_METATYPE(ActionAnswer)

class TestRunQueue : public QObject
{
    Q_OBJECT

private slots:
    // Three games queued at once run one after the other in queue order;
    // moving a waiting run changes what starts next, never what runs.
    void oneGameAtATimeInQueueOrder_data()
    {
        QTest::addColumn<QString>("move");  // "<how> <uuid>", right after queueing
        QTest::addColumn<QString>("queue"); // the queue after the move
        QTest::addColumn<QStringList>("ended");
        QTest::newRow("as queued") << ""
                                   << "A B C" << QStringList{"A", "B", "C"};
        QTest::newRow("to front") << "front C"
                                  << "C A B" << QStringList{"A", "C", "B"};
        QTest::newRow("up") << "up C"
                            << "A C B" << QStringList{"A", "C", "B"};
        QTest::newRow("down") << "down B"
                              << "A C B" << QStringList{"A", "C", "B"};
        QTest::newRow("running one down") << "down A"
                                          << "B A C" << QStringList{"A", "B", "C"};
        QTest::newRow("first up") << "up A"
                                  << "A B C" << QStringList{"A", "B", "C"};
        QTest::newRow("last down") << "down C"
                                   << "A B C" << QStringList{"A", "B", "C"};
    }
    void oneGameAtATimeInQueueOrder()
    {
        QFETCH(QString, move);
        QFETCH(QString, queue);
        QFETCH(QStringList, ended);
        ScopedWorkDir work;
        Fixture fixture;
        for (const char* uuid : {"A", "B", "C"}) {
            const QByteArray content(4000, uuid[0]);
            fixture.publish(QString::fromLatin1(uuid), content, false);
            // Slow enough that a second run would overlap if one started.
            fixture.server.setPieces(QStringLiteral("n%1/data.pak").arg(QLatin1String(uuid)),
                                     content, 1000, 30);
        }
        Watch watch(*fixture.actions);
        for (const char* uuid : {"A", "B", "C"})
            QVERIFY(fixture.actions->enqueue(Game(QString::fromLatin1(uuid)), DownloadMode::Patch));
        QVERIFY(!fixture.actions->enqueue(Game(QStringLiteral("B")), DownloadMode::Repair));
        QCOMPARE(fixture.actions->status(QStringLiteral("A")).phase, RunStatus::Phase::Verifying);
        QCOMPARE(fixture.actions->status(QStringLiteral("C")).phase, RunStatus::Phase::Queued);

        const QString how = move.section(QLatin1Char(' '), 0, 0);
        const QString uuid = move.section(QLatin1Char(' '), 1, 1);
        if (how == QLatin1String("front"))
            fixture.actions->moveToFront(uuid);
        else if (how == QLatin1String("up"))
            fixture.actions->moveUp(uuid);
        else if (how == QLatin1String("down"))
            fixture.actions->moveDown(uuid);
        QCOMPARE(fixture.actions->queue().join(QLatin1Char(' ')), queue);

        QTRY_COMPARE_WITH_TIMEOUT(watch.ended.size(), 3, kRunTimeout);
        QCOMPARE(watch.ended, ended);
        QCOMPARE(watch.mostGoing, 1);
        QStringList nicks;
        for (const QString& game : ended)
            nicks << QStringLiteral("n") + game;
        QCOMPARE(fixture.requestOrder(), nicks.join(QLatin1Char(' ')));
        for (const char* game : {"A", "B", "C"}) {
            QCOMPARE(fixture.installed(QString::fromLatin1(game)), QByteArray(4000, game[0]));
            QCOMPARE(fixture.actions->status(QString::fromLatin1(game)).phase,
                     RunStatus::Phase::None);
        }
        QVERIFY(fixture.actions->queue().isEmpty());
        QVERIFY(!fixture.actions->hasPendingRuns());
    }

    // Pause stops the transfer keeping what arrived; resume asks the
    // server only for the rest. Resumed at once, the new run waits until
    // the stopped one has ended (never two runs into one partial file).
    void pauseAndResumeKeepBytes_data()
    {
        QTest::addColumn<bool>("resumeAtOnce");
        QTest::newRow("resumed once stopped") << false;
        QTest::newRow("resumed at once") << true;
    }
    void pauseAndResumeKeepBytes()
    {
        QFETCH(bool, resumeAtOnce);
        ScopedWorkDir work;
        Fixture fixture;
        const QByteArray content = QByteArray(40, 'x').repeated(10000); // 400,000 bytes
        const QString path = QStringLiteral("nA/data.pak");
        fixture.publish(QStringLiteral("A"), content, false);
        fixture.server.setPieces(path, content, 8000, 20, "\"v1\"");
        Watch watch(*fixture.actions);
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        // Paused once a piece of the file has arrived, long before its end.
        QTRY_VERIFY_WITH_TIMEOUT(fixture.server.requestCount(path) == 1 &&
                                     fixture.actions->status(QStringLiteral("A")).percent >= 10,
                                 kRunTimeout);
        QCOMPARE(fixture.actions->status(QStringLiteral("A")).phase, RunStatus::Phase::Running);

        fixture.actions->pause(QStringLiteral("A"));
        const RunStatus paused = fixture.actions->status(QStringLiteral("A"));
        QCOMPARE(paused.phase, RunStatus::Phase::Paused);
        QVERIFY(paused.percent >= 10 && paused.percent < 100);
        QVERIFY(!fixture.actions->hasPendingRuns());
        if (!resumeAtOnce) {
            QTRY_COMPARE_WITH_TIMEOUT(watch.ended, QStringList{"A!"}, kRunTimeout);
            QCOMPARE(fixture.actions->status(QStringLiteral("A")).phase, RunStatus::Phase::Paused);
        }
        fixture.actions->resume(QStringLiteral("A"));
        QCOMPARE(fixture.actions->queue(), QStringList{"A"});
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, (QStringList{"A!", "A"}), kRunTimeout);
        QCOMPARE(fixture.installed(QStringLiteral("A")), content);
        QCOMPARE(watch.mostGoing, 1);

        // Two requests for the file: the whole of it, then the rest from
        // a byte the first one had delivered.
        QList<QByteArray> ranges;
        for (const TestHttpServer::Request& request : fixture.server.requests())
            if (request.target == "/" + path.toUtf8())
                ranges << request.header("Range");
        QCOMPARE(ranges.size(), 2);
        QCOMPARE(ranges.first(), QByteArray());
        const QRegularExpressionMatch from = QRegularExpression(QStringLiteral("^bytes=(\\d+)-$"))
                                                 .match(QString::fromLatin1(ranges.last()));
        QVERIFY2(from.hasMatch(), ranges.last().constData());
        QVERIFY(from.captured(1).toLongLong() >= 8000);
        QVERIFY(from.captured(1).toLongLong() < content.size());
    }

    // The run a resume starts counts as received only what comes over the
    // network: the kept bytes are told before the transfer starts.
    void resumedBytesAreNotReceived()
    {
        ScopedWorkDir work;
        Fixture fixture;
        const QByteArray content = QByteArray(40, 'y').repeated(10000);
        const QString path = QStringLiteral("nA/data.pak");
        fixture.publish(QStringLiteral("A"), content, false);
        fixture.server.setPieces(path, content, 8000, 20, "\"v1\"");
        QSignalSpy ended(fixture.actions.get(), &GameActions::runEnded);
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        QTRY_VERIFY_WITH_TIMEOUT(fixture.server.requestCount(path) == 1 &&
                                     fixture.actions->status(QStringLiteral("A")).percent >= 10,
                                 kRunTimeout);
        fixture.actions->cancel(QStringLiteral("A"));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kRunTimeout);

        DownloadRun run(Game(QStringLiteral("A")), DownloadMode::Patch, fixture.settings);
        RunMeter meter;
        QObject::connect(&run, &DownloadRun::itemStarted, &run,
                         [&](int id, const QString&) { meter.transferStarted(id); });
        QObject::connect(
            &run, &DownloadRun::itemProgress, &run,
            [&](int id, quint64 received, quint64) { meter.transferProgress(id, received, 0); });
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(finished.wait(kRunTimeout));
        QVERIFY(run.summary().succeeded());
        const QByteArray range = fixture.server.requests().last().header("Range");
        QVERIFY2(range.startsWith("bytes="), range.constData());
        const quint64 kept = range.mid(6, range.size() - 7).toULongLong();
        QVERIFY(kept > 0);
        // The manifest came over the network too, whole.
        const quint64 manifest = quint64(QFileInfo(QStringLiteral("srv/nA/patch.db")).size());
        QCOMPARE(meter.received(), manifest + quint64(content.size()) - kept);
    }

    // Cancel takes a run out of the queue, going or waiting, and the next
    // one starts; a cancelled waiting run never reaches the server.
    void cancel_data()
    {
        QTest::addColumn<QString>("cancelled");
        QTest::addColumn<QStringList>("ended");
        QTest::newRow("the running one") << "A" << QStringList{"A!", "B"};
        QTest::newRow("a waiting one") << "B" << QStringList{"A"};
    }
    void cancel()
    {
        QFETCH(QString, cancelled);
        QFETCH(QStringList, ended);
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publish(QStringLiteral("A"), QByteArray(1000, 'a'), false);
        fixture.publish(QStringLiteral("B"), "b");
        Watch watch(*fixture.actions);
        if (cancelled == QLatin1String("A"))
            fixture.server.setStall(QStringLiteral("nA/data.pak"), 1000);
        else
            fixture.server.setPieces(QStringLiteral("nA/data.pak"), QByteArray(1000, 'a'), 250, 30);
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("B")), DownloadMode::Patch));
        if (cancelled == QLatin1String("A"))
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.requestCount(QStringLiteral("nA/data.pak")), 1,
                                      kRunTimeout);
        fixture.actions->cancel(cancelled);
        QVERIFY(!fixture.actions->contains(cancelled));
        // The running one had stored its manifest: the game is recorded as
        // changed and not whole. The waiting one never started.
        const bool changed = cancelled == QLatin1String("A");
        QCOMPARE(GamePaths::IsIncomplete(Game(cancelled)), changed);
        QCOMPARE(fixture.actions->status(cancelled).phase,
                 changed ? RunStatus::Phase::Incomplete : RunStatus::Phase::None);
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, ended, kRunTimeout);
        QVERIFY(fixture.actions->queue().isEmpty());
        QCOMPARE(fixture.installed(cancelled), QByteArray("<missing>"));
        if (cancelled == QLatin1String("B"))
            QCOMPARE(fixture.requestOrder(), QStringLiteral("nA"));
        else
            QCOMPARE(fixture.installed(QStringLiteral("B")), QByteArray("b"));
    }

    // A run that leaves files out stays in the queue as Failed, with what
    // happened as its detail and its lines kept, and lets the next game
    // run; Retry (resume) runs it again, and once the file is there it
    // succeeds and leaves the queue.
    void failureThenRetry()
    {
        ScopedWorkDir work;
        Fixture fixture;
        fixture.publish(QStringLiteral("A"), "a", false);
        fixture.publish(QStringLiteral("B"), "b");
        Watch watch(*fixture.actions);
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("B")), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, (QStringList{"A!", "B"}), kRunTimeout);

        const RunStatus failed = fixture.actions->status(QStringLiteral("A"));
        QCOMPARE(failed.phase, RunStatus::Phase::Failed);
        QVERIFY2(failed.detail.startsWith(QStringLiteral("1 file was not stored")),
                 qPrintable(failed.detail));
        QCOMPARE(fixture.actions->queue(), QStringList{"A"});
        QVERIFY(!fixture.actions->hasPendingRuns());
        QCOMPARE(failed.reason, QStringLiteral("not found on the server"));
        // The lines of the panel: in words, the reason on the file's own
        // line, and an end that says the run failed.
        QCOMPARE(fixture.actions->details(QStringLiteral("A")),
                 (QStringList{"Fetching the list of the game's files", "Fetched patch.db",
                              "Checking the game's files",
                              "Not stored: data.pak (not found on the server)",
                              "Failed · 1 file not stored: not found on the server"}));

        TestDb::WriteFile(QStringLiteral("srv/nA/data.pak"), "a");
        fixture.actions->resume(QStringLiteral("A"));
        QCOMPARE(fixture.actions->status(QStringLiteral("A")).detail, QString());
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, (QStringList{"A!", "B", "A"}), kRunTimeout);
        QCOMPARE(fixture.installed(QStringLiteral("A")), QByteArray("a"));
        QVERIFY(fixture.actions->queue().isEmpty());
        QCOMPARE(fixture.actions->status(QStringLiteral("A")).phase, RunStatus::Phase::None);
    }

    // Every server unreachable: the queue holds instead of failing its
    // runs, says when it tries again (the pause doubling up to its bound),
    // and goes on by itself once the server is started again.
    void queueHoldsThroughOutage()
    {
        ScopedWorkDir work;
        QDir().mkpath(QStringLiteral("srv"));
        const QString folder = QDir::current().absoluteFilePath(QStringLiteral("srv"));
        auto server = std::make_unique<TestHttpServer>();
        server->serveFolder(folder);
        const quint16 port = server->port();
        DownloadRun::Settings settings;
        settings.baseUrl = server->baseUrl();
        settings.port = port;
        settings.retry.backoffMs = 10;
        GameActions actions(settings);
        actions.setOutageBackoff(1000, 2000);
        Watch watch(actions);
        for (const char* uuid : {"A", "B", "C"}) {
            const QString nick = Game(QString::fromLatin1(uuid)).nickname;
            const QByteArray content = QByteArray(uuid).repeated(100);
            TestDb::WriteManifest(QStringLiteral("srv/%1/patch.db").arg(nick),
                                  {{"data.pak", TestDb::Md5(content), content.size(), kHere}});
            TestDb::WriteFile(QStringLiteral("srv/%1/data.pak").arg(nick), content);
        }
        QVERIFY(actions.enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, QStringList{"A"}, kRunTimeout);

        // The server stops: B's run meets no server, C waits behind it.
        server.reset();
        QVERIFY(actions.enqueue(Game(QStringLiteral("B")), DownloadMode::Patch));
        QVERIFY(actions.enqueue(Game(QStringLiteral("C")), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(watch.phases.value(QStringLiteral("B")),
                                  RunStatus::Phase::Offline, kRunTimeout);
        const RunStatus held = actions.status(QStringLiteral("B"));
        QCOMPARE(held.reason, QStringLiteral("server unreachable"));
        QVERIFY(actions.hasPendingRuns());
        QCOMPARE(actions.status(QStringLiteral("C")).phase, RunStatus::Phase::Queued);
        QVERIFY2(actions.details(QStringLiteral("B")).last().startsWith("No server answered"),
                 qPrintable(actions.details(QStringLiteral("B")).last()));
        // Tried again after 1 s, then 2 s, then 2 s again: the bound holds.
        QTRY_COMPARE_WITH_TIMEOUT(watch.holds, (QList<int>{1, 2, 2}), 3 * kRunTimeout);

        server = std::make_unique<TestHttpServer>(port);
        server->serveFolder(folder);
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended.size(), 6, 3 * kRunTimeout);
        QCOMPARE(watch.ended.mid(4), (QStringList{"B", "C"}));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("C/nC/data.pak")), QByteArray("C").repeated(100));
        QVERIFY(actions.queue().isEmpty());
        for (const QString& uuid : {QStringLiteral("B"), QStringLiteral("C")})
            QVERIFY2(!watch.seen.value(uuid).contains(RunStatus::Phase::Failed),
                     "an outage fails no run");
        QVERIFY(!watch.seen.value(QStringLiteral("C")).contains(RunStatus::Phase::Offline));
    }

    // Pausing the run the queue holds lets the queue go on; Retry on a
    // held run tries at once, not after the pause.
    void heldRunPausedOrRetried()
    {
        ScopedWorkDir work;
        DownloadRun::Settings settings;
        settings.baseUrl = QStringLiteral("http://127.0.0.1");
        settings.port = ClosedPort();
        settings.retry.backoffMs = 10;
        GameActions actions(settings);
        actions.setOutageBackoff(600000, 600000);
        Watch watch(actions);
        QVERIFY(actions.enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        QVERIFY(actions.enqueue(Game(QStringLiteral("B")), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, QStringList{"A!"}, kRunTimeout);
        QCOMPARE(actions.status(QStringLiteral("A")).phase, RunStatus::Phase::Offline);
        QCOMPARE(actions.status(QStringLiteral("A")).retrySeconds, 600);

        actions.resume(QStringLiteral("A"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, (QStringList{"A!", "A!"}), kRunTimeout);
        QCOMPARE(actions.status(QStringLiteral("B")).phase, RunStatus::Phase::Queued);

        actions.pause(QStringLiteral("A"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, (QStringList{"A!", "A!", "B!"}), kRunTimeout);
        QCOMPARE(actions.status(QStringLiteral("A")).phase, RunStatus::Phase::Paused);
        QCOMPARE(actions.status(QStringLiteral("B")).phase, RunStatus::Phase::Offline);
    }

    // The download question counts what the runs queued before the game
    // still need; a run that does not fit when its turn comes fails
    // saying so, without asking the server, and the next one goes.
    void spaceCountsRunsAhead_data()
    {
        QTest::addColumn<bool>("aheadPaused"); // the run ahead waits for the player
        QTest::addColumn<bool>("fits");
        QTest::newRow("a run ahead takes the room") << false << false;
        QTest::newRow("a paused run is not ahead") << true << true;
    }
    void spaceCountsRunsAhead()
    {
        QFETCH(bool, aheadPaused);
        QFETCH(bool, fits);
        ScopedWorkDir work;
        Fixture fixture;
        Host host;
        host.answer = ActionAnswer::Declined;
        fixture.actions->setHost(&host);
        const qint64 free = DiskSpace::FreeBytesFor(work.path());
        QVERIFY(free > 0);
        // Each alone fits, the two together do not.
        GameInfo ahead = Game(QStringLiteral("A"));
        ahead.downloadBytes = free / 10 * 6;
        GameInfo next = Game(QStringLiteral("B"));
        next.downloadBytes = free / 10 * 6;
        fixture.server.setStall(QStringLiteral("nA/patch.db"), 0);
        QVERIFY(fixture.actions->enqueue(ahead, DownloadMode::Patch, aheadPaused));
        fixture.actions->request(next, GameAction::Download);
        QTRY_COMPARE(host.questions.size() + host.notices.size(), 1);
        if (fits) {
            QCOMPARE(host.questions.first().kind, ActionQuestion::Kind::Download);
            QCOMPARE(host.questions.first().aheadBytes, 0);
            return;
        }
        const ActionNotice& notice = host.notices.first();
        QCOMPARE(notice.kind, ActionNotice::Kind::NoSpace);
        // What A's folder holds already (its lock) is not needed again.
        QVERIFY2(notice.aheadBytes > ahead.downloadBytes - 65536 &&
                     notice.aheadBytes <= ahead.downloadBytes,
                 qPrintable(QString::number(notice.aheadBytes)));
        QCOMPARE(notice.neededBytes, next.downloadBytes);
        QVERIFY(notice.missingBytes > 0);
        QVERIFY(!fixture.actions->contains(next.uuid));
    }

    void spaceCheckedWhenRunStarts()
    {
        ScopedWorkDir work;
        Fixture fixture;
        Watch watch(*fixture.actions);
        fixture.publish(QStringLiteral("B"), "b");
        GameInfo huge = Game(QStringLiteral("A"));
        huge.downloadBytes = DiskSpace::FreeBytesFor(work.path()) * 2;
        QVERIFY(fixture.actions->enqueue(huge, DownloadMode::Download));
        QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("B")), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(watch.ended, (QStringList{"A!", "B"}), kRunTimeout);
        const RunStatus failed = fixture.actions->status(QStringLiteral("A"));
        QCOMPARE(failed.phase, RunStatus::Phase::Failed);
        QVERIFY2(failed.reason.startsWith(QStringLiteral("not enough space on the disk: ")),
                 qPrintable(failed.reason));
        QVERIFY2(fixture.actions->details(QStringLiteral("A")).last().contains(failed.reason),
                 qPrintable(fixture.actions->details(QStringLiteral("A")).join('|')));
        QCOMPARE(fixture.requestOrder(), QStringLiteral("nB"));
    }

    // Cancel asks whether to keep what the run fetched, counted from the
    // disk: a game not installed keeps its whole folder, an installed one
    // the partial files of its update. Remove takes exactly those away,
    // after a going run has stopped; declined, the run stays queued.
    void cancelAsksToKeepOrRemove_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("going");
        QTest::addColumn<ActionAnswer>("answer");
        QTest::newRow("not installed, keep") << false << false << ActionAnswer::Accepted;
        QTest::newRow("not installed, remove") << false << false << ActionAnswer::Alternative;
        QTest::newRow("not installed, going, remove") << false << true << ActionAnswer::Alternative;
        QTest::newRow("installed, remove") << true << false << ActionAnswer::Alternative;
        QTest::newRow("declined") << true << false << ActionAnswer::Declined;
    }
    void cancelAsksToKeepOrRemove()
    {
        QFETCH(bool, installed);
        QFETCH(bool, going);
        QFETCH(ActionAnswer, answer);
        ScopedWorkDir work;
        Fixture fixture;
        Host host;
        host.answer = answer;
        fixture.actions->setHost(&host);
        Watch watch(*fixture.actions);
        GameInfo game = Game(QStringLiteral("A"));
        game.installed = installed;
        TestDb::WriteFile(QStringLiteral("A/nA/whole.pak"), QByteArray(3000, 'w'));
        TestDb::WriteFile(QStringLiteral("A/nA/big.pak.kelpart"), QByteArray(700, 'p'));
        TestDb::WriteFile(QStringLiteral("A/nA/big.pak.kelpart.meta"), QByteArray(20, 'm'));
        if (going) {
            fixture.publish(QStringLiteral("A"), QByteArray(1000, 'a'), false);
            fixture.server.setStall(QStringLiteral("nA/data.pak"), 1000);
        }
        QVERIFY(fixture.actions->enqueue(game, DownloadMode::Patch, !going));
        if (going)
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.requestCount(QStringLiteral("nA/data.pak")), 1,
                                      kRunTimeout);
        const qint64 onDisk = GameSizes::FolderBytes(QStringLiteral("A")).bytes;
        fixture.actions->requestCancel(game.uuid);
        QTRY_COMPARE(host.questions.size(), 1);
        const ActionQuestion& asked = host.questions.first();
        QCOMPARE(asked.kind, ActionQuestion::Kind::CancelRun);
        QCOMPARE(asked.mode, DownloadMode::Patch);
        QCOMPARE(asked.heldBytes, installed ? qint64(720) : onDisk);

        QCOMPARE(fixture.actions->contains(game.uuid), answer == ActionAnswer::Declined);
        if (answer != ActionAnswer::Alternative) {
            QCOMPARE(GameSizes::FolderBytes(QStringLiteral("A")).bytes, onDisk);
            return;
        }
        if (installed) {
            QTRY_VERIFY(!QFile::exists(QStringLiteral("A/nA/big.pak.kelpart")));
            QVERIFY(!QFile::exists(QStringLiteral("A/nA/big.pak.kelpart.meta")));
            QCOMPARE(TestDb::ReadFile(QStringLiteral("A/nA/whole.pak")), QByteArray(3000, 'w'));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("A")), kRunTimeout);
        }
        if (going)
            QCOMPARE(watch.ended, QStringList{"A!"});
    }

    // The queue file follows the queue: runs in order, paused and failed
    // ones as paused, a going one as queued; a new session reads it back.
    // An empty queue leaves no file.
    void queueFileAcrossSessions()
    {
        ScopedWorkDir work;
        const QString file = work.filePath(QString::fromLatin1(GameActions::kQueueFileName));
        {
            Fixture fixture;
            fixture.actions->setQueueFile(file);
            // F fails before the others are queued, and stays in the queue.
            fixture.publish(QStringLiteral("F"), "f", false);
            Watch watch(*fixture.actions);
            QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("F")), DownloadMode::Patch));
            QTRY_COMPARE_WITH_TIMEOUT(watch.ended, QStringList{"F!"}, kRunTimeout);
            fixture.publish(QStringLiteral("A"), QByteArray(1000, 'a'), false);
            fixture.server.setStall(QStringLiteral("nA/data.pak"), 1000);
            fixture.publish(QStringLiteral("C"), "c", false);
            QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("A")), DownloadMode::Download));
            QVERIFY(
                fixture.actions->enqueue(Game(QStringLiteral("B")), DownloadMode::Repair, true));
            QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("C")), DownloadMode::Patch));
            QVERIFY(fixture.actions->enqueue(Game(QStringLiteral("D")), DownloadMode::Patch));
            fixture.actions->cancel(QStringLiteral("D"));
            fixture.actions->moveToFront(QStringLiteral("C"));
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.requestCount(QStringLiteral("nA/data.pak")), 1,
                                      kRunTimeout);
            // The session ends with A going.
        }
        const QList<GameActions::SavedRun> saved = GameActions::ReadQueueFile(file);
        QCOMPARE(saved.size(), 4);
        const QList<QPair<QString, DownloadMode>> expected{{"C", DownloadMode::Patch},
                                                           {"F", DownloadMode::Patch},
                                                           {"A", DownloadMode::Download},
                                                           {"B", DownloadMode::Repair}};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(saved.at(i).uuid, expected.at(i).first);
            QCOMPARE(saved.at(i).mode, expected.at(i).second);
            // A failed run waits for the player as a paused one does: the
            // next session does not start it by itself.
            const bool held =
                saved.at(i).uuid == QLatin1String("B") || saved.at(i).uuid == QLatin1String("F");
            QCOMPARE(saved.at(i).paused, held);
        }

        Fixture next;
        next.actions->setQueueFile(file);
        next.publish(QStringLiteral("A"), "a");
        QSignalSpy ended(next.actions.get(), &GameActions::runEnded);
        QVERIFY(next.actions->enqueue(Game(QStringLiteral("A")), DownloadMode::Patch));
        QCOMPARE(GameActions::ReadQueueFile(file).size(), 1);
        QVERIFY(ended.wait(kRunTimeout));
        QVERIFY(!QFile::exists(file));
    }

    // Lines that cannot be read, and every later line of a uuid, are left
    // out and counted in the log; a file up to the bound is read, one byte
    // more and it is not, which the log says too.
    void readQueueFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("runs"); // "<uuid> <mode> <paused>"
        QTest::addColumn<QString>("logged");   // part of the log's line; "" for none
        QTest::newRow("good") << QByteArray("kel-queue 1\ndownload queued A\npatch paused B b\n")
                              << QStringList{"A 1 0", "B b 2 1"} << "";
        QTest::newRow("no header")
            << QByteArray("download queued A\n") << QStringList{} << "is not a queue file";
        QTest::newRow("bad lines left out")
            << QByteArray("kel-queue 1\nupgrade queued A\nrepair later B\nrepair\n"
                          "repair queued C\nrepair queued \n")
            << QStringList{"C 3 0"} << "4 lines left out";
        QTest::newRow("a uuid once")
            << QByteArray("kel-queue 1\npatch queued A\ndownload paused A\n")
            << QStringList{"A 2 0"} << "1 lines left out";
        const QByteArray head("kel-queue 1\npatch queued A\n");
        const qsizetype bound = qsizetype(GameActions::kQueueFileLimit);
        QTest::newRow("at the bound")
            << head + QByteArray(bound - head.size(), '\n') << QStringList{"A 2 0"} << "";
        QTest::newRow("past the bound")
            << head + QByteArray(bound - head.size() + 1, '\n') << QStringList{}
            << "holds 1048577 bytes, more than the 1048576";
    }
    void readQueueFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, runs);
        QFETCH(QString, logged);
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("queue.txt"), text);
        QStringList read;
        for (const GameActions::SavedRun& run : GameActions::ReadQueueFile("queue.txt"))
            read << QStringLiteral("%1 %2 %3").arg(run.uuid).arg(int(run.mode)).arg(run.paused);
        QCOMPARE(read, runs);
        const QByteArray log = TestDb::ReadFile(QStringLiteral("kel.log"), QByteArray());
        if (logged.isEmpty())
            QVERIFY2(log.isEmpty(), log.constData());
        else
            QVERIFY2(log.contains(logged.toUtf8()), log.constData());
    }

    // A download of a game not installed counts the whole game: what was
    // on disk when it started plus what arrives, in its percent and its
    // "x of y" alike; the run's own byte counts (of the files it fetches)
    // no longer show. It stays below 100% until the run has ended.
    void meterCountsTheWholeGame_data()
    {
        QTest::addColumn<quint64>("received");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("text");
        QTest::newRow("at the start") << quint64(0) << 30 << "30 bytes of 100 bytes";
        QTest::newRow("on the way") << quint64(20) << 50 << "50 bytes of 100 bytes";
        QTest::newRow("all there") << quint64(70) << 99 << "100 bytes of 100 bytes";
        QTest::newRow("more than the game") << quint64(90) << 99 << "100 bytes of 100 bytes";
    }
    void meterCountsTheWholeGame()
    {
        QFETCH(quint64, received);
        QFETCH(int, percent);
        QFETCH(QString, text);
        RunMeter meter;
        meter.setWhole(100, 30);
        meter.bytes(received / 2, 70);
        meter.transferStarted(1);
        meter.transferProgress(1, received, 0);
        QCOMPARE(meter.percent(), percent);
        QCOMPARE(meter.text(), text);
        QCOMPARE(meter.total() - meter.done(), 100 - qMin<quint64>(100, 30 + received));
    }

    // The speed counts bytes that came over the network: not the bytes a
    // resumed file already had (told before its transfer starts), not the
    // bytes a restarted file dropped.
    void meterCountsReceivedBytes_data()
    {
        // Steps: "s<id>" transfer started, "p<id>:<bytes>@<ms>" progress.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<quint64>("received");
        QTest::addColumn<quint64>("speed");
        QTest::newRow("fresh file") << "s1 p1:100@0 p1:600@1000" << quint64(600) << quint64(500);
        QTest::newRow("resumed file")
            << "p1:10000@0 s1 p1:10100@0 p1:10600@1000" << quint64(600) << quint64(500);
        QTest::newRow("restarted file")
            << "s1 p1:500@0 p1:200@1000" << quint64(700) << quint64(200);
        QTest::newRow("two files")
            << "s1 s2 p1:100@0 p2:100@0 p1:300@500 p2:300@500" << quint64(600) << quint64(1000);
        QTest::newRow("under half a second")
            << "s1 p1:100@0 p1:600@499" << quint64(600) << quint64(0);
        // The oldest sample kept is the last one before the five seconds.
        QTest::newRow("last five seconds")
            << "s1 p1:0@0 p1:100000@1000 p1:100100@6000 p1:100200@7000" << quint64(100200)
            << quint64(33);
    }
    void meterCountsReceivedBytes()
    {
        QFETCH(QString, steps);
        QFETCH(quint64, received);
        QFETCH(quint64, speed);
        RunMeter meter;
        const QRegularExpression progress(QStringLiteral("^p(\\d+):(\\d+)@(\\d+)$"));
        for (const QString& step : steps.split(QLatin1Char(' '))) {
            const QRegularExpressionMatch match = progress.match(step);
            if (match.hasMatch())
                meter.transferProgress(match.captured(1).toInt(), match.captured(2).toULongLong(),
                                       match.captured(3).toLongLong());
            else
                meter.transferStarted(step.mid(1).toInt());
        }
        QCOMPARE(meter.received(), received);
        QCOMPARE(meter.bytesPerSecond(), speed);
    }
};

QTEST_MAIN(TestRunQueue)
#include "tst_runqueue.moc"
