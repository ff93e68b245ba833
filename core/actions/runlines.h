#pragma once

#include "download/downloadrun.h"
#include "download/itemoutcome.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

class DownloadRun;

// The lines of download runs, one line per step, a file's progress
// rewriting that file's own line. Lines of an earlier run stay; a retry
// appends below them.
//
// The download dialog shows the lines the command line's scripts know
// ("Downloading <path>", "Network Error: <code>", "Failed to save file
// <path>", "Download finished."). The downloads panel is read by players:
// files by their path inside the game, the reason a file was not stored on
// its own line, and a last line that says how the run ended.
class RunLines : public QObject
{
    Q_OBJECT

public:
    enum class Style
    {
        Player, // the downloads panel
        Dialog, // the download dialog of unattended runs
    };
    explicit RunLines(QObject* parent = nullptr) : RunLines(Style::Player, parent) {}
    RunLines(Style style, QObject* parent = nullptr);

    // Follows run's signals from now on, until the run is gone.
    void follow(DownloadRun* run);

    const QStringList& lines() const { return texts; }

    // A line of the queue's own, between or after runs ("Not enough
    // space…", an outage waited out).
    void note(const QString& text) { append(text); }

    // Row of the file in progress whose transfer started first among those
    // still running, or -1 when none runs: the line a view keeps in sight.
    int currentRow() const;

signals:
    void lineAdded(int row);
    void lineChanged(int row);

private:
    void stageStarted(DownloadRun::Stage stage);
    void itemStarted(int id, const QString& path);
    void itemProgress(int id, quint64 received, quint64 size);
    void itemFetched(int id, const QString& path, quint64 fetched, quint64 reused);
    void networkError(int id, int code);
    void itemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    void finished();
    void append(const QString& text);
    // The path as the player reads it: inside the game's folder.
    QString shown(const QString& path) const;

    struct Transfer
    {
        int id;
        int row;
        QString path;
        bool fetchedSaid = false; // its line already says what was fetched and reused
    };
    Style style;
    QPointer<DownloadRun> followed;
    QString gamePrefix; // "<nickname>/", taken off the paths shown to players
    QStringList texts;
    QList<Transfer> running; // in the order their transfers started
};

// The reason a run failed, in a few words: that of its first file not
// stored for a reason of its own (not held back for another's). Empty when
// no file failed.
QString MainReason(const DownloadRun::Summary& summary);

// The last line of a run for players: how it ended.
QString EndLine(const DownloadRun::Summary& summary);

// No server answered: every file left out failed as unreachable (the
// marker held back for them aside), and the player did not stop the run.
// The queue waits such an outage out instead of failing the run.
bool IsOutage(const DownloadRun::Summary& summary);
