#pragma once

#include "base/portalsettings.h"
#include "download/downloadrun.h"
#include "library/gameinfo.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>

#include <memory>

class QListWidgetItem;
class Ui_GameDownload;

// The modal dialog that shows one download run of a game: one line per
// step in the list, a file's progress on that file's own line, one bar for
// the whole run with bytes, speed and time left, and at the end what the
// run did. The work itself is the DownloadRun's; the dialog hands it the
// server settings found through the MainWindow among its ancestors and
// turns Cancel into a request to stop.
class GameDownload : public QDialog
{
    Q_OBJECT

public:
    // parent is the game's tile. The run starts here.
    GameDownload(const GameInfo* game, DownloadMode mode, bool closeWhenFinished, QWidget* parent);
    ~GameDownload() override;

    // After the run: every file is in place and the run was not stopped.
    bool succeeded() const;
    // After the run: what it did, in one sentence, then one line for each
    // file not stored with its reason.
    QString summaryText() const;

private slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();

private:
    void startRun();
    void stageStarted(DownloadRun::Stage stage);
    void itemStarted(int id, const QString& path);
    void itemProgress(int id, quint64 received, quint64 size);
    void networkError(int id, int code);
    void itemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    void bytesProgress(quint64 done, quint64 total);
    void runFinished();
    void appendLine(const QString& text);

    Ui_GameDownload* ui;
    const GameInfo* game;
    DownloadMode mode;
    bool closeWhenFinished;
    DownloadRun::Settings runSettings;
    std::unique_ptr<DownloadRun> run;
    QHash<int, QListWidgetItem*> lines;    // each transfer's own line
    QList<QPair<qint64, quint64>> samples; // (ms, bytes) of the last seconds, for the speed
    QElapsedTimer clock;
    bool constructing = true;
};
