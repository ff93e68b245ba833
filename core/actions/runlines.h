#pragma once

#include "download/downloadrun.h"
#include "download/itemoutcome.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

class DownloadRun;

// The lines of download runs in words, as the download dialog and the
// downloads panel both show them: one line per step, a file's progress
// rewriting that file's own line. Lines of an earlier run stay; a retry
// appends below them.
class RunLines : public QObject
{
    Q_OBJECT

public:
    explicit RunLines(QObject* parent = nullptr);

    // Follows run's signals from now on, until the run is gone.
    void follow(DownloadRun* run);

    const QStringList& lines() const { return texts; }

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

    struct Transfer
    {
        int id;
        int row;
        QString path;
    };
    QStringList texts;
    QList<Transfer> running; // in the order their transfers started
};
