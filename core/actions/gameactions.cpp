#include "actions/gameactions.h"

#include "actions/removefolder.h"
#include "actions/runlines.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace {

const char kQueueHeader[] = "kel-queue 1";
// A queue file is a few lines per game; anything larger is not one.
constexpr qint64 kQueueFileLimit = qint64(1) << 20;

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
};

GameActions::GameActions(const DownloadRun::Settings& runSettings, QObject* parent)
    : QObject(parent), settings(runSettings)
{
    clock.start();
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
    if (file.size() > kQueueFileLimit || !file.open(QIODevice::ReadOnly))
        return runs;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.isEmpty() || lines.first().trimmed() != kQueueHeader)
        return runs;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // "<mode> <queued|paused> <uuid>": the uuid last, as it is.
        const QByteArray& line = lines.at(i);
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0)
            continue;
        SavedRun run;
        const QByteArray state = line.mid(first + 1, second - first - 1);
        if (!ModeOfWord(line.left(first), &run.mode) || (state != "queued" && state != "paused"))
            continue;
        run.paused = state == "paused";
        run.uuid = QString::fromUtf8(line.mid(second + 1));
        const bool seen = std::any_of(runs.cbegin(), runs.cend(), [&](const SavedRun& other) {
            return other.uuid == run.uuid;
        });
        if (!run.uuid.isEmpty() && !seen)
            runs.append(run);
    }
    return runs;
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
    QSaveFile file(queueFile);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size())
        file.commit();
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
    if (mode == DownloadMode::None || find(game.uuid))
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
    setStatus(added, paused ? RunStatus::Phase::Paused : RunStatus::Phase::Queued);
    changed();
    pump();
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
    changed();
    pump();
}

void GameActions::resume(const QString& uuid)
{
    Entry* entry = find(uuid);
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
    const bool wasRunning = bool(entry->run);
    stop(*entry);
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
    return find(uuid) != nullptr;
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
        return entry->state == State::Waiting || entry->state == State::Running;
    });
}

void GameActions::pump()
{
    if (destroying)
        return;
    // One game at a time: a stopped run still ending counts as running.
    if (!ending.isEmpty())
        return;
    for (const auto& entry : entries)
        if (entry->state == State::Running)
            return;
    for (const auto& entry : entries) {
        if (entry->state == State::Waiting) {
            start(*entry);
            return;
        }
    }
}

void GameActions::start(Entry& entry)
{
    const GameInfo& game = entry.game;
    // A repair fetches every script again: they go before its first run
    // (not before a resumed one, which would fetch them a second time).
    if (entry.mode == DownloadMode::Repair && !entry.scriptsCleared && GamePaths::IsUsable(game))
        RemoveFolder(GamePaths::ScriptsFolder(game));
    entry.scriptsCleared = true;
    if (GamePaths::IsUsable(game))
        QDir().mkpath(GamePaths::RootFolder(game));

    entry.state = State::Running;
    entry.stage = DownloadRun::Stage::Client;
    entry.meter = RunMeter();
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
    const QString uuid = game.uuid;
    connect(run, &DownloadRun::finished, this, [this, uuid] { finished(uuid); });
    setStatus(entry, RunStatus::Phase::Verifying);
    changed();
    run->start();
}

void GameActions::stop(Entry& entry)
{
    if (!entry.run)
        return;
    DownloadRun* run = entry.run.release();
    run->disconnect(this);
    run->disconnect(entry.lines.get());
    if (run->isFinished()) {
        run->deleteLater();
        return;
    }
    ending.append({entry.game, run});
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
    const bool succeeded = summary.succeeded();
    if (succeeded) {
        const GameInfo game = entry.game;
        entries.erase(entries.begin() + i);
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
    if (phase == RunStatus::Phase::Running) {
        status.percent = entry.meter.percent();
        status.bytesPerSecond = entry.meter.bytesPerSecond();
    } else {
        status.bytesPerSecond = 0;
    }
    if (phase != RunStatus::Phase::Failed) {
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
