#pragma once

#include "actions/runmeter.h"
#include "base/portalsettings.h"
#include "download/downloadrun.h"
#include "library/gameinfo.h"

#include <QDialog>
#include <QElapsedTimer>

#include <memory>

class RunLines;
class Ui_GameDownload;

// The modal dialog that shows one download run of a game, as the command
// line's unattended runs use it: one line per step in the list (kept in
// sight: the file in progress), a file's progress on that file's own line,
// one bar for the whole run with bytes, speed and time left, and at the
// end what the run did, with Retry as the default button when files were
// left out. The work itself is the DownloadRun's; the dialog hands it the
// server settings its opener passes in (null: no server known) and turns
// Cancel into a request to stop.
class GameDownload : public QDialog
{
    Q_OBJECT

public:
    // The run starts here, with settings' server (null: none known, and
    // every file that needs a transfer is reported as not stored).
    GameDownload(const GameInfo* game, const PortalSettings* settings, DownloadMode mode,
                 bool closeWhenFinished, QWidget* parent);
    ~GameDownload() override;

    const GameInfo& gameInfo() const { return *game; }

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
    void lineAdded(int row);
    void lineChanged(int row);
    void followCurrentFile();
    void bytesProgress(quint64 done, quint64 total);
    void runFinished();

    Ui_GameDownload* ui;
    const GameInfo* game;
    DownloadMode mode;
    bool closeWhenFinished;
    DownloadRun::Settings runSettings;
    std::unique_ptr<DownloadRun> run;
    RunLines* lines;
    RunMeter meter;
    QElapsedTimer clock;
    bool constructing = true;
};
