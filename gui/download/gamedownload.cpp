#include "download/gamedownload.h"

#include "actions/runlines.h"
#include "download/ui_gamedownload.h"
#include "library/gamepaths.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

GameDownload::GameDownload(const GameInfo* gameInfo, const PortalSettings* settings,
                           DownloadMode runMode, bool closeAtEnd, QWidget* parent)
    : QDialog(parent), ui(new Ui_GameDownload), game(gameInfo), mode(runMode),
      closeWhenFinished(closeAtEnd), lines(new RunLines(RunLines::Style::Dialog, this))
{
    // The settings belong to the window; the run gets only what it needs.
    // Without them no request can be made: the run then reports every file
    // that would need a transfer as not stored.
    if (settings)
        runSettings = DownloadRun::FromPortalSettings(*settings);
    else
        runSettings.serverKnown = false;

    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->retryButton, &QPushButton::clicked, this, [this] {
        ui->retryButton->hide();
        ui->retryButton->setDefault(false);
        ui->label_Summary->hide();
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
        ui->buttonBox->button(QDialogButtonBox::Cancel)->setEnabled(true);
        startRun();
    });
    connect(lines, &RunLines::lineAdded, this, &GameDownload::lineAdded);
    connect(lines, &RunLines::lineChanged, this, &GameDownload::lineChanged);

    if (GamePaths::IsUsable(*game))
        QDir().mkpath(GamePaths::RootFolder(*game));
    // A repair says so; the other runs keep the title they always had.
    setWindowTitle((mode == DownloadMode::Repair ? QStringLiteral("Repairing ")
                                                 : QStringLiteral("Downloading ")) +
                   game->title);

    startRun();
    constructing = false;
}

GameDownload::~GameDownload()
{
    // Stops a run still in progress; what arrived is kept for the next one.
    run.reset();
    delete ui;
}

bool GameDownload::succeeded() const
{
    return run && run->isFinished() && run->summary().succeeded();
}

QString GameDownload::summaryText() const
{
    if (!run)
        return QString();
    // The summary sentence, then each file left out with its reason: all an
    // unattended run can show of what went wrong.
    QStringList text{run->summary().text()};
    text << run->summary().failureLines();
    return text.join(QLatin1Char('\n'));
}

void GameDownload::startRun()
{
    meter = RunMeter();
    clock.start();
    ui->progressBar->setValue(0);
    ui->label_Progress->clear();
    run = std::make_unique<DownloadRun>(*game, mode, runSettings);
    DownloadRun* r = run.get();
    lines->follow(r);
    connect(r, &DownloadRun::itemStarted, this,
            [this](int id, const QString&) { meter.transferStarted(id); });
    connect(r, &DownloadRun::itemProgress, this, [this](int id, quint64 received, quint64) {
        meter.transferProgress(id, received, clock.elapsed());
    });
    connect(
        r, &DownloadRun::itemDone, this,
        [this](int id, const QString&, ItemOutcome, const QString&) { meter.transferEnded(id); });
    connect(r, &DownloadRun::bytesProgress, this, &GameDownload::bytesProgress);
    connect(r, &DownloadRun::finished, this, &GameDownload::runFinished);
    r->start();
}

void GameDownload::on_buttonBox_accepted()
{
    accept();
}

void GameDownload::on_buttonBox_rejected()
{
    if (run)
        run->cancel();
    reject();
}

void GameDownload::lineAdded(int row)
{
    ui->listWidget->addItem(lines->lines().at(row));
    followCurrentFile();
}

void GameDownload::lineChanged(int row)
{
    if (QListWidgetItem* item = ui->listWidget->item(row))
        item->setText(lines->lines().at(row));
    followCurrentFile();
}

// The newest lines are in view, and so is the file in progress when the
// lines that came after it (files verified meanwhile) would push it out.
void GameDownload::followCurrentFile()
{
    ui->listWidget->scrollToBottom();
    if (QListWidgetItem* current = ui->listWidget->item(lines->currentRow()))
        ui->listWidget->scrollToItem(current, QAbstractItemView::EnsureVisible);
}

void GameDownload::bytesProgress(quint64 done, quint64 total)
{
    meter.bytes(done, total);
    ui->progressBar->setValue(total > 0 ? int(qMin<quint64>(1000, done * 1000 / total)) : 0);
    ui->label_Progress->setText(meter.text());
}

void GameDownload::runFinished()
{
    const DownloadRun::Summary& summary = run->summary();
    QString text = summary.text();
    // The first few files that were left out, each with its reason.
    for (qsizetype i = 0; i < summary.failures.size() && i < 5; ++i)
        text += QStringLiteral("\n%1: %2")
                    .arg(summary.failures.at(i).path, summary.failures.at(i).reason);
    ui->label_Summary->setText(text);
    ui->label_Summary->show();
    // The summary takes its room from the list, which had scrolled to its
    // last line before it shrank: the end of the run goes back in view once
    // the layout has given the list its new height.
    if (layout())
        layout()->activate();
    ui->listWidget->scrollToBottom();
    QMetaObject::invokeMethod(
        ui->listWidget, [list = ui->listWidget] { list->scrollToBottom(); }, Qt::QueuedConnection);
    if (summary.succeeded())
        ui->progressBar->setValue(1000);
    const bool retry = !summary.failures.isEmpty() && !summary.cancelled;
    ui->retryButton->setVisible(retry);
    if (closeWhenFinished) {
        // exec() has not started while the constructor runs; closing then
        // would leave exec() waiting on a dialog nobody can close.
        if (constructing)
            QMetaObject::invokeMethod(
                this, [this] { accept(); }, Qt::QueuedConnection);
        else
            accept();
        return;
    }
    QPushButton* ok = ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(true);
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setEnabled(false);
    // After a failure Enter tries again; OK would only close on it.
    QPushButton* main = retry ? ui->retryButton : ok;
    ok->setDefault(!retry);
    main->setDefault(true);
    main->setFocus();
}
