#include "actions/gameactions.h"

#include "actions/gamelock.h"
#include "actions/removefolder.h"
#include "actions/runlines.h"
#include "base/async.h"
#include "base/atomicfile.h"
#include "base/diskspace.h"
#include "base/programlog.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

const char kQueueHeader[] = "kel-queue 1";
// How often a run whose game another launcher holds asks again.
constexpr int kLockRetryMs = 500;

void Log(const QString& line)
{
    WriteLog(line.toLocal8Bit().toStdString());
}

const char* ModeWord(DownloadMode mode)
{
    switch (mode) {
    case DownloadMode::Patch:
        return "patch";
    case DownloadMode::Repair:
        return "repair";
    default:
        return "download";
    }
}

bool ModeOfWord(const QByteArray& word, DownloadMode* mode)
{
    if (word == "download")
        *mode = DownloadMode::Download;
    else if (word == "patch")
        *mode = DownloadMode::Patch;
    else if (word == "repair")
        *mode = DownloadMode::Repair;
    else
        return false;
    return true;
}

} // namespace

struct GameActions::Entry
{
    GameInfo game;
    DownloadMode mode = DownloadMode::Download;
    State state = State::Waiting;
    std::unique_ptr<DownloadRun> run;
    std::unique_ptr<RunLines> lines = std::make_unique<RunLines>();
    RunMeter meter;
    RunStatus status;
    DownloadRun::Stage stage = DownloadRun::Stage::Client;
    bool scriptsCleared = false; // a repair starts from clean scripts once
    // Held from the start of a run until it has ended.
    std::shared_ptr<GameLock> lock;
    int starts = 0; // tells a start still being prepared from a later one
};

GameActions::GameActions(const DownloadRun::Settings& runSettings, QObject* parent)
    : QObject(parent), settings(runSettings)
{
    qRegisterMetaType<GameActions::Unattended>();
    clock.start();
    lockRetry.setSingleShot(true);
    lockRetry.setInterval(kLockRetryMs);
    connect(&lockRetry, &QTimer::timeout, this, &GameActions::pump);
    outageRetry.setSingleShot(true);
    connect(&outageRetry, &QTimer::timeout, this, &GameActions::retryAfterOutage);
    outageTick.setInterval(1000);
    connect(&outageTick, &QTimer::timeout, this, &GameActions::tellOutage);
}

void GameActions::setOutageBackoff(int firstMs, int longestMs)
{
    outageFirstMs = std::max(1, firstMs);
    outageLongestMs = std::max(outageFirstMs, longestMs);
}

GameActions::~GameActions()
{
    destroying = true;
    for (const Ending& end : std::as_const(ending)) {
        end.run->disconnect(this);
        delete end.run;
    }
    ending.clear();
    // Each run in progress stops as its entry goes, keeping what arrived;
    // the queue file still lists it for the next session.
    entries.clear();
}

void GameActions::setSettings(const DownloadRun::Settings& runSettings)
{
    settings = runSettings;
}

void GameActions::setQueueFile(const QString& path)
{
    queueFile = path;
}

QList<GameActions::SavedRun> GameActions::ReadQueueFile(const QString& path)
{
    QList<SavedRun> runs;
    QFile file(path);
    if (!file.exists())
        return runs;
    // A queue file is a few lines per game; anything larger is not one.
    if (file.size() > kQueueFileLimit) {
        Log(QStringLiteral("Queue file not read: %1 holds %2 bytes, more than the %3 a queue "
                           "file may hold")
                .arg(path)
                .arg(file.size())
                .arg(kQueueFileLimit));
        return runs;
    }
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    const QByteArray text = file.read(kQueueFileLimit);
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines.first().trimmed() != kQueueHeader) {
        Log(QStringLiteral("Queue file not read: %1 is not a queue file").arg(path));
        return runs;
    }
    QSet<QString> seen;
    qsizetype skipped = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // "<mode> <queued|paused> <uuid>": the uuid last, as it is.
        const QByteArray& line = lines.at(i);
        if (line.isEmpty())
            continue;
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        SavedRun run;
        const QByteArray state =
            second < 0 ? QByteArray() : line.mid(first + 1, second - first - 1);
        if (second < 0 || !ModeOfWord(line.left(first), &run.mode) ||
            (state != "queued" && state != "paused")) {
            ++skipped;
            continue;
        }
        run.paused = state == "paused";
        run.uuid = QString::fromUtf8(line.mid(second + 1));
        if (run.uuid.isEmpty() || seen.contains(run.uuid)) {
            ++skipped;
            continue;
        }
        seen.insert(run.uuid);
        runs.append(run);
    }
    if (skipped > 0)
        Log(QStringLiteral("Queue file %1: %2 lines left out (unreadable, or a game listed again)")
                .arg(path)
                .arg(skipped));
    return runs;
}

void GameActions::PrepareFolder(const GameInfo& game, bool clearScripts)
{
    if (!GamePaths::IsUsable(game))
        return;
    if (clearScripts)
        RemoveFolder(GamePaths::ScriptsFolder(game));
    QDir().mkpath(GamePaths::RootFolder(game));
}

void GameActions::save() const
{
    if (queueFile.isEmpty())
        return;
    if (entries.empty()) {
        QFile::remove(queueFile);
        return;
    }
    QByteArray text = QByteArray(kQueueHeader) + '\n';
    for (const auto& entry : entries) {
        const QByteArray uuid = entry->game.uuid.toUtf8();
        // One line per run: a uuid that would break the line is not kept.
        if (uuid.contains('\n') || uuid.contains('\r'))
            continue;
        const bool paused = entry->state == State::Paused || entry->state == State::Failed;
        text +=
            QByteArray(ModeWord(entry->mode)) + (paused ? " paused " : " queued ") + uuid + '\n';
    }
    AtomicFile::Write(queueFile, text);
}

GameActions::Entry* GameActions::find(const QString& uuid) const
{
    const qsizetype i = indexOf(uuid);
    return i < 0 ? nullptr : entries.at(size_t(i)).get();
}

qsizetype GameActions::indexOf(const QString& uuid) const
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries.at(i)->game.uuid == uuid)
            return qsizetype(i);
    return -1;
}

bool GameActions::enqueue(const GameInfo& game, DownloadMode mode, bool paused)
{
    if (!add(game, mode, paused))
        return false;
    changed();
    pump();
    return true;
}

void GameActions::enqueueAll(const QList<GameInfo>& games, const QList<DownloadMode>& modes,
                             bool paused)
{
    bool any = false;
    for (qsizetype i = 0; i < games.size() && i < modes.size(); ++i)
        any = add(games.at(i), modes.at(i), paused) || any;
    if (!any)
        return;
    changed();
    pump();
}

bool GameActions::add(const GameInfo& game, DownloadMode mode, bool paused)
{
    if (mode == DownloadMode::None || queued.contains(game.uuid))
        return false;
    auto entry = std::make_unique<Entry>();
    entry->game = game;
    entry->mode = mode;
    entry->state = paused ? State::Paused : State::Waiting;
    const QString uuid = game.uuid;
    connect(entry->lines.get(), &RunLines::lineAdded, this,
            [this, uuid](int row) { emit detailAdded(uuid, row); });
    connect(entry->lines.get(), &RunLines::lineChanged, this,
            [this, uuid](int row) { emit detailChanged(uuid, row); });
    Entry& added = *entry;
    entries.push_back(std::move(entry));
    queued.insert(uuid);
    setStatus(added, paused ? RunStatus::Phase::Paused : RunStatus::Phase::Queued);
    return true;
}

void GameActions::setProgressOnDisk(const QString& uuid, int percent)
{
    Entry* entry = find(uuid);
    if (!entry || entry->run)
        return;
    entry->status.percent = qBound(0, percent, 100);
    emit statusChanged(uuid, entry->status);
}

void GameActions::pause(const QString& uuid)
{
    Entry* entry = find(uuid);
    if (!entry || entry->state == State::Paused)
        return;
    stop(*entry);
    entry->state = State::Paused;
    setStatus(*entry, RunStatus::Phase::Paused);
    endHoldIfNone();
    changed();
    pump();
}

void GameActions::resume(const QString& uuid)
{
    Entry* entry = find(uuid);
    // Held through an outage: the player asks to try now.
    if (entry && entry->state == State::Held) {
        retryAfterOutage();
        return;
    }
    if (!entry || (entry->state != State::Paused && entry->state != State::Failed))
        return;
    entry->state = State::Waiting;
    entry->status.detail.clear();
    setStatus(*entry, RunStatus::Phase::Queued);
    changed();
    pump();
}

void GameActions::cancel(const QString& uuid)
{
    const qsizetype i = indexOf(uuid);
    if (i < 0)
        return;
    std::unique_ptr<Entry> entry = std::move(entries.at(size_t(i)));
    entries.erase(entries.begin() + i);
    queued.remove(uuid);
    const bool wasRunning = bool(entry->run);
    stop(*entry);
    entry->lock.reset();
    endHoldIfNone();
    changed();
    emit statusChanged(uuid, StatusOutsideQueue(entry->game));
    // A run that was going tells its end once it has stopped.
    if (!wasRunning)
        pump();
}

void GameActions::moveUp(const QString& uuid)
{
    move(uuid, indexOf(uuid) - 1);
}

void GameActions::moveDown(const QString& uuid)
{
    move(uuid, indexOf(uuid) + 1);
}

void GameActions::moveToFront(const QString& uuid)
{
    move(uuid, 0);
}

void GameActions::move(const QString& uuid, qsizetype to)
{
    const qsizetype from = indexOf(uuid);
    if (from < 0 || to < 0 || to >= qsizetype(entries.size()) || to == from)
        return;
    std::unique_ptr<Entry> entry = std::move(entries.at(size_t(from)));
    entries.erase(entries.begin() + from);
    entries.insert(entries.begin() + to, std::move(entry));
    // The order decides what starts next; a run in progress goes on.
    changed();
}

QStringList GameActions::queue() const
{
    QStringList uuids;
    for (const auto& entry : entries)
        uuids.append(entry->game.uuid);
    return uuids;
}

bool GameActions::contains(const QString& uuid) const
{
    return queued.contains(uuid);
}

RunStatus GameActions::status(const QString& uuid) const
{
    if (const Entry* entry = find(uuid))
        return entry->status;
    for (const Ending& end : ending)
        if (end.game.uuid == uuid)
            return StatusOutsideQueue(end.game);
    return RunStatus();
}

RunStatus GameActions::StatusOutsideQueue(const GameInfo& game)
{
    RunStatus status;
    if (GamePaths::IsUsable(game) && GamePaths::IsIncomplete(game))
        status.phase = RunStatus::Phase::Incomplete;
    return status;
}

GameInfo GameActions::game(const QString& uuid) const
{
    const Entry* entry = find(uuid);
    return entry ? entry->game : GameInfo();
}

DownloadMode GameActions::mode(const QString& uuid) const
{
    const Entry* entry = find(uuid);
    return entry ? entry->mode : DownloadMode::None;
}

QStringList GameActions::details(const QString& uuid) const
{
    const Entry* entry = find(uuid);
    return entry ? entry->lines->lines() : QStringList();
}

int GameActions::currentDetail(const QString& uuid) const
{
    const Entry* entry = find(uuid);
    return entry ? entry->lines->currentRow() : -1;
}

QString GameActions::progressText(const QString& uuid) const
{
    const Entry* entry = find(uuid);
    return entry && entry->state == State::Running ? entry->meter.text() : QString();
}

bool GameActions::hasPendingRuns() const
{
    return std::any_of(entries.cbegin(), entries.cend(), [](const auto& entry) {
        return entry->state == State::Waiting || entry->state == State::Running ||
               entry->state == State::Held;
    });
}

void GameActions::setHost(ActionHost* actionHost)
{
    host = actionHost;
}

void GameActions::pump()
{
    if (destroying)
        return;
    // One game at a time: a stopped run still ending counts as running.
    if (!ending.isEmpty() || holding())
        return;
    for (const auto& entry : entries)
        if (entry->state == State::Running)
            return;
    bool held = false;
    for (const auto& entry : entries) {
        if (entry->state != State::Waiting || uninstalling.contains(entry->game.uuid))
            continue;
        GameLock::Outcome outcome = GameLock::Outcome::Held;
        std::unique_ptr<GameLock> lock = GameLock::Take(entry->game, &outcome);
        if (outcome == GameLock::Outcome::InUse) {
            // Another launcher changes this game: the runs of other games
            // go ahead, and this one asks again.
            held = true;
            if (entry->status.phase != RunStatus::Phase::InUse)
                setStatus(*entry, RunStatus::Phase::InUse);
            continue;
        }
        // A lock file that cannot be made (a folder that takes no writes)
        // stops nothing: the run then reports what it could not write.
        start(*entry, std::move(lock));
        return;
    }
    if (held && !lockRetry.isActive())
        lockRetry.start();
}

void GameActions::start(Entry& entry, std::shared_ptr<GameLock> lock)
{
    entry.lock = std::move(lock);
    entry.state = State::Running;
    entry.stage = DownloadRun::Stage::Client;
    entry.meter = RunMeter();
    setStatus(entry, RunStatus::Phase::Verifying);
    changed();
    // A repair fetches every script again: they go before its first run
    // (not before a resumed one, which would fetch them a second time). A
    // game may hold many scripts: they go on the pool, the lock held.
    const bool clearScripts = entry.mode == DownloadMode::Repair && !entry.scriptsCleared;
    entry.scriptsCleared = true;
    const int attempt = ++entry.starts;
    const QString uuid = entry.game.uuid;
    // The room was counted when the run was asked for, with the runs
    // ahead of it; they have taken theirs since, so it is counted again.
    Async::Run(
        this,
        [game = entry.game, clearScripts, lock = entry.lock] {
            PrepareFolder(game, clearScripts);
            const qint64 onDisk = GameSizes::FolderBytes(GamePaths::RootFolder(game)).bytes;
            return std::make_pair(GameSizes::RoomFor(game, onDisk), onDisk);
        },
        [this, uuid, attempt](const std::pair<GameSizes::Room, qint64>& found) {
            Entry* starting = find(uuid);
            if (!starting || starting->state != State::Running || starting->run ||
                starting->starts != attempt)
                return;
            if (!found.first.fits()) {
                failForSpace(*starting, found.first.missing);
                return;
            }
            // A game being installed counts its progress of the whole game,
            // from what is on disk already, as a run left from the last
            // session showed it before it started.
            if (starting->mode == DownloadMode::Download && !starting->game.installed &&
                starting->game.downloadBytes > 0)
                starting->meter.setWhole(quint64(starting->game.downloadBytes),
                                         quint64(found.second));
            startRun(uuid, attempt);
        });
}

QList<QPair<GameInfo, qint64>> GameActions::runsAhead() const
{
    QList<QPair<GameInfo, qint64>> ahead;
    for (const auto& entry : entries) {
        // Paused and failed runs wait for the player, not before this one.
        if (entry->state == State::Paused || entry->state == State::Failed)
            continue;
        const RunMeter& meter = entry->meter;
        const bool measured = entry->run && meter.total() > 0;
        ahead.append({entry->game, measured ? qint64(meter.total() - meter.done()) : -1});
    }
    return ahead;
}

void GameActions::failForSpace(Entry& entry, qint64 missing)
{
    const QString reason = DiskSpace::NotEnoughText(quint64(missing));
    Log(QStringLiteral("Run of %1 not started: %2").arg(entry.game.uuid, reason));
    entry.lock.reset();
    entry.state = State::Failed;
    entry.status.detail = QStringLiteral("The run did not start: ") + reason + u'.';
    entry.status.reason = reason;
    entry.lines->note(QStringLiteral("Not started \u00b7 ") + reason);
    setStatus(entry, RunStatus::Phase::Failed);
    changed();
    emit runEnded(entry.game.uuid, false);
    pump();
}

void GameActions::startRun(const QString& uuid, int attempt)
{
    Entry* found = find(uuid);
    // Paused or cancelled while its folder was prepared: the run is not
    // wanted any more (a resumed run has been prepared again).
    if (destroying || !found || found->state != State::Running || found->run ||
        found->starts != attempt)
        return;
    Entry& entry = *found;
    const GameInfo& game = entry.game;
    entry.run = std::make_unique<DownloadRun>(game, entry.mode, settings);
    DownloadRun* run = entry.run.get();
    entry.lines->follow(run);
    Entry* e = &entry; // runs are disconnected from this before their entry goes
    connect(run, &DownloadRun::itemStarted, this,
            [e](int id, const QString&) { e->meter.transferStarted(id); });
    connect(run, &DownloadRun::itemProgress, this, [this, e](int id, quint64 received, quint64) {
        e->meter.transferProgress(id, received, clock.elapsed());
    });
    connect(
        run, &DownloadRun::itemDone, this,
        [e](int id, const QString&, ItemOutcome, const QString&) { e->meter.transferEnded(id); });
    connect(run, &DownloadRun::stageStarted, this,
            [e](DownloadRun::Stage stage) { e->stage = stage; });
    connect(run, &DownloadRun::bytesProgress, this, [this, e](quint64 done, quint64 total) {
        e->meter.bytes(done, total);
        // The manifest is no part of the game's bytes: while it comes the
        // run is still finding out what to fetch.
        const bool fetching = total > 0 && e->stage != DownloadRun::Stage::Manifest;
        setStatus(*e, fetching ? RunStatus::Phase::Running : RunStatus::Phase::Verifying);
    });
    connect(run, &DownloadRun::finished, this, [this, uuid] { finished(uuid); });
    run->start();
}

void GameActions::stop(Entry& entry)
{
    // The game stays locked while its run ends; a run still being prepared
    // lets go once the preparation is over.
    std::shared_ptr<GameLock> lock = std::move(entry.lock);
    if (!entry.run)
        return;
    DownloadRun* run = entry.run.release();
    run->disconnect(this);
    run->disconnect(entry.lines.get());
    if (run->isFinished()) {
        run->deleteLater();
        return;
    }
    ending.append({entry.game, run, std::move(lock)});
    connect(run, &DownloadRun::finished, this, [this, run] { ended(run); });
    run->cancel();
}

void GameActions::ended(DownloadRun* run)
{
    GameInfo game;
    for (qsizetype i = 0; i < ending.size(); ++i) {
        if (ending.at(i).run == run) {
            game = ending.at(i).game;
            ending.removeAt(i);
            break;
        }
    }
    // Deleted from the event loop: it is still telling its end.
    run->deleteLater();
    if (!find(game.uuid))
        emit statusChanged(game.uuid, StatusOutsideQueue(game));
    emit runEnded(game.uuid, false);
    for (const std::function<void()>& next : onStopped.take(game.uuid))
        next();
    pump();
}

void GameActions::finished(const QString& uuid)
{
    const qsizetype i = indexOf(uuid);
    if (i < 0)
        return;
    Entry& entry = *entries.at(size_t(i));
    const DownloadRun::Summary summary = entry.run->summary();
    entry.run->disconnect(this);
    entry.run.release()->deleteLater();
    entry.lock.reset();
    const bool succeeded = summary.succeeded();
    if (!succeeded && IsOutage(summary)) {
        // No server answered: the run keeps its place and tries again by
        // itself, and the runs behind it wait (they would meet the same
        // outage).
        entry.status.detail = summary.text();
        entry.status.reason = MainReason(summary);
        holdThroughOutage(entry);
        changed();
        emit runEnded(uuid, false);
        return;
    }
    // A server answered: the next outage starts from the first back-off.
    outageDelayMs = 0;
    if (succeeded) {
        const GameInfo game = entry.game;
        entries.erase(entries.begin() + i);
        queued.remove(uuid);
        changed();
        emit statusChanged(uuid, StatusOutsideQueue(game));
    } else {
        entry.state = State::Failed;
        entry.status.detail = summary.text();
        entry.status.reason = MainReason(summary);
        setStatus(entry, RunStatus::Phase::Failed);
        changed();
    }
    emit runEnded(uuid, succeeded);
    pump();
}

void GameActions::setStatus(Entry& entry, RunStatus::Phase phase)
{
    RunStatus& status = entry.status;
    status.phase = phase;
    if (phase != RunStatus::Phase::Offline)
        status.retrySeconds = 0;
    if (phase == RunStatus::Phase::Running) {
        status.percent = entry.meter.percent();
        status.bytesPerSecond = entry.meter.bytesPerSecond();
    } else {
        status.bytesPerSecond = 0;
    }
    if (phase != RunStatus::Phase::Failed && phase != RunStatus::Phase::Offline) {
        status.detail.clear();
        status.reason.clear();
    }
    emit statusChanged(entry.game.uuid, status);
}

void GameActions::changed()
{
    save();
    emit queueChanged();
}

bool GameActions::holding() const
{
    return std::any_of(entries.cbegin(), entries.cend(),
                       [](const auto& entry) { return entry->state == State::Held; });
}

void GameActions::holdThroughOutage(Entry& entry)
{
    entry.state = State::Held;
    outageDelayMs =
        outageDelayMs == 0 ? outageFirstMs : std::min(outageLongestMs, outageDelayMs * 2);
    outageAt = clock.elapsed() + outageDelayMs;
    outageRetry.start(outageDelayMs);
    outageTick.start();
    Log(QStringLiteral("No server answered for %1: the queue tries again in %2 ms")
            .arg(entry.game.uuid)
            .arg(outageDelayMs));
    entry.status.retrySeconds = int((outageDelayMs + 999) / 1000);
    setStatus(entry, RunStatus::Phase::Offline);
}

void GameActions::tellOutage()
{
    const qint64 left = std::max<qint64>(0, outageAt - clock.elapsed());
    for (const auto& entry : entries) {
        if (entry->state != State::Held)
            continue;
        entry->status.retrySeconds = int((left + 999) / 1000);
        setStatus(*entry, RunStatus::Phase::Offline);
    }
}

void GameActions::endHoldIfNone()
{
    if (holding())
        return;
    outageRetry.stop();
    outageTick.stop();
}

void GameActions::retryAfterOutage()
{
    outageRetry.stop();
    outageTick.stop();
    bool any = false;
    for (const auto& entry : entries) {
        if (entry->state != State::Held)
            continue;
        entry->state = State::Waiting;
        setStatus(*entry, RunStatus::Phase::Queued);
        any = true;
    }
    if (!any)
        return;
    changed();
    pump();
}
