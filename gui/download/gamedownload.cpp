#include "download/gamedownload.h"

#include "download/progressline.h"
#include "download/ui_gamedownload.h"
#include "library/gamepaths.h"
#include "library/mainwindow.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

namespace {

QString Bytes(quint64 bytes)
{
    const double value = double(bytes);
    if (bytes >= (quint64(1) << 30))
        return QStringLiteral("%1 GiB").arg(value / double(1 << 30), 0, 'f', 2);
    if (bytes >= (quint64(1) << 20))
        return QStringLiteral("%1 MiB").arg(value / double(1 << 20), 0, 'f', 1);
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(value / 1024.0, 0, 'f', 0);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString Duration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
    if (seconds >= 60)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}

} // namespace

GameDownload::GameDownload(const GameInfo* gameInfo, DownloadMode runMode, bool closeAtEnd,
                           QWidget* parent)
    : QDialog(parent), ui(new Ui_GameDownload), game(gameInfo), mode(runMode),
      closeWhenFinished(closeAtEnd)
{
    // The settings belong to the window; the run gets only what it needs.
    // Without them no request can be made: the run then reports every file
    // that would need a transfer as not stored.
    const PortalSettings* settings = nullptr;
    if (MainWindow* window = NearestMainWindow(parent))
        settings = window->portalSettings();
    if (settings)
        runSettings = DownloadRun::FromPortalSettings(*settings);
    else
        runSettings.serverKnown = false;

    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->retryButton, &QPushButton::clicked, this, [this] {
        ui->retryButton->hide();
        ui->label_Summary->hide();
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
        ui->buttonBox->button(QDialogButtonBox::Cancel)->setEnabled(true);
        startRun();
    });

    if (GamePaths::IsUsable(*game))
        QDir().mkpath(GamePaths::RootFolder(*game));
    setWindowTitle(QStringLiteral("Downloading ") + game->title);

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
    lines.clear();
    samples.clear();
    clock.start();
    ui->progressBar->setValue(0);
    ui->label_Progress->clear();
    run = std::make_unique<DownloadRun>(*game, mode, runSettings);
    DownloadRun* r = run.get();
    connect(r, &DownloadRun::stageStarted, this, &GameDownload::stageStarted);
    connect(r, &DownloadRun::itemStarted, this, &GameDownload::itemStarted);
    connect(r, &DownloadRun::itemProgress, this, &GameDownload::itemProgress);
    connect(r, &DownloadRun::networkError, this, &GameDownload::networkError);
    connect(r, &DownloadRun::itemDone, this, &GameDownload::itemDone);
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
    mode = DownloadMode::None;
    if (run)
        run->cancel();
    reject();
}

void GameDownload::stageStarted(DownloadRun::Stage stage)
{
    const QString line = DownloadRun::StageText(stage);
    if (!line.isEmpty())
        appendLine(line);
}

void GameDownload::itemStarted(int id, const QString& path)
{
    appendLine(QStringLiteral("Downloading ") + path);
    QListWidgetItem* line = ui->listWidget->item(ui->listWidget->count() - 1);
    line->setData(Qt::UserRole, path);
    lines.insert(id, line);
}

void GameDownload::itemProgress(int id, quint64 received, quint64 size)
{
    if (QListWidgetItem* line = lines.value(id))
        line->setText(ProgressLine(line->data(Qt::UserRole).toString(), received, size));
}

void GameDownload::networkError(int, int code)
{
    appendLine(QStringLiteral("Network Error: %1").arg(code));
}

void GameDownload::itemDone(int id, const QString& path, ItemOutcome outcome, const QString&)
{
    lines.remove(id);
    if (outcome == ItemOutcome::Verified)
        appendLine(QStringLiteral("Verified ") + path);
    else if (outcome != ItemOutcome::Stored) {
        // A file the signed library does not name is an attack or a broken
        // mirror, not bad luck: the dialog says so in its own line.
        if (outcome == ItemOutcome::NotSigned)
            appendLine(QStringLiteral("Not the file the signed library names: ") + path);
        appendLine(QStringLiteral("Failed to save file ") + path);
    }
}

void GameDownload::bytesProgress(quint64 done, quint64 total)
{
    const qint64 now = clock.elapsed();
    samples.append({now, done});
    // Speed over the last five seconds: steady enough to read, quick to
    // follow a change of pace.
    while (samples.size() > 2 && now - samples.first().first > 5000)
        samples.removeFirst();
    ui->progressBar->setValue(total > 0 ? int(qMin<quint64>(1000, done * 1000 / total)) : 0);
    QString text = QStringLiteral("%1 of %2").arg(Bytes(done), Bytes(total));
    const qint64 span = now - samples.first().first;
    if (span >= 500 && done >= samples.first().second) {
        const double speed = double(done - samples.first().second) * 1000.0 / double(span);
        text += QStringLiteral(", %1/s").arg(Bytes(quint64(speed)));
        if (speed > 0 && total > done)
            text += QStringLiteral(", %1 left").arg(Duration(qint64(double(total - done) / speed)));
    }
    ui->label_Progress->setText(text);
}

void GameDownload::runFinished()
{
    appendLine(QStringLiteral("Download finished."));
    const DownloadRun::Summary& summary = run->summary();
    QString text = summary.text();
    // The first few files that were left out, each with its reason.
    for (qsizetype i = 0; i < summary.failures.size() && i < 5; ++i)
        text += QStringLiteral("\n%1: %2")
                    .arg(summary.failures.at(i).path, summary.failures.at(i).reason);
    ui->label_Summary->setText(text);
    ui->label_Summary->show();
    if (summary.succeeded())
        ui->progressBar->setValue(1000);
    ui->retryButton->setVisible(!summary.failures.isEmpty() && !summary.cancelled);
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
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setEnabled(false);
}

void GameDownload::appendLine(const QString& text)
{
    ui->listWidget->addItem(text);
    ui->listWidget->scrollToBottom();
}
