#include "download/gamedownload.h"

#include "download/clientitems.h"
#include "download/fileskippedevent.h"
#include "download/fileverify.h"
#include "download/manifest.h"
#include "download/progress.h"
#include "download/streamingfile.h"
#include "download/ui_gamedownload.h"
#include "library/gamepaths.h"
#include "library/mainwindow.h"
#include "library/requestrules.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QListWidget>
#include <QPushButton>

namespace {

// Bounds what the network layer buffers for one transfer; the rest waits in
// the socket until the dialog has written what it holds.
constexpr qint64 kReadBufferSize = 1 << 20;

} // namespace

GameDownload::GameDownload(const GameInfo* gameInfo, DownloadMode runMode, bool closeAtEnd,
                           QWidget* parent)
    : QDialog(parent), ui(new Ui_GameDownload), incoming(std::make_unique<StreamingFile>()),
      game(gameInfo), mode(runMode), closeWhenFinished(closeAtEnd)
{
    if (MainWindow* window = NearestMainWindow(parent))
        settings = window->portalSettings();
    if (settings) {
        const std::string& url = settings->strWebUrl;
        baseUrl = QUrl(QString::fromLocal8Bit(url.data(), qsizetype(url.size())));
    }
    // Without settings no request can be made; the run then passes through
    // its stages and reports every file that would need a transfer as not
    // stored. A game whose folder names would leave the working directory
    // is never written either (the list builder does not create such tiles).
    const bool usable = GamePaths::IsUsable(*game);
    canTransfer = settings && usable;

    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    if (usable)
        QDir().mkpath(GamePaths::RootFolder(*game));
    setWindowTitle(QStringLiteral("Downloading ") + game->title);

    if (mode == DownloadMode::Download || mode == DownloadMode::Repair)
        gatherClientDownloadInfo();
    nextFile();
    constructing = false;
}

GameDownload::~GameDownload()
{
    delete ui;
    queue.clear();
    if (reply) {
        // The abandoned transfer must not reach the slots of a dialog being
        // destroyed; its bytes are dropped below.
        reply->disconnect(this);
        reply->abort();
        delete reply;
        reply = nullptr;
    }
    incoming->discard();
}

void GameDownload::customEvent(QEvent* event)
{
    if (event->type() != FileSkippedEvent::EventType)
        return;
    if (!queue.isEmpty())
        queue.dequeue();
    nextFile();
}

void GameDownload::on_buttonBox_accepted()
{
    accept();
}

void GameDownload::on_buttonBox_rejected()
{
    mode = DownloadMode::None;
    reject();
}

void GameDownload::nextFile()
{
    if (queue.isEmpty() || mode == DownloadMode::None) {
        ++stage;
        if (stage == 1)
            gatherGameDownloadInfo();
        else if (stage == 2)
            parseGameDownloadInfo();
        else
            downloadFinished();
        return;
    }
    const DownloadItem& item = queue.head();
    if (IsVerified(item)) {
        appendLine(QStringLiteral("Verified ") + item.path);
        QCoreApplication::postEvent(this, new FileSkippedEvent);
        return;
    }
    startTransfer();
}

void GameDownload::downloadFinished()
{
    appendLine(QStringLiteral("Download finished."));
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

void GameDownload::gatherClientDownloadInfo()
{
    appendLine(QStringLiteral("Gathering client download info..."));
    if (GamePaths::IsUsable(*game))
        queue.append(ClientItems::ReadClientItems(*game, baseText(), keyConfigured()));
}

void GameDownload::gatherGameDownloadInfo()
{
    if (mode != DownloadMode::None) {
        if (GamePaths::IsUsable(*game) &&
            !GamePaths::PassesThroughLink(GamePaths::GameFolder(*game)))
            QDir().mkpath(GamePaths::GameFolder(*game));
        appendLine(QStringLiteral("Gathering game download info..."));
        queue.enqueue(Manifest::ManifestItem(*game, baseText(), manifestPin()));
    }
    nextFile();
}

void GameDownload::parseGameDownloadInfo()
{
    if (mode != DownloadMode::None) {
        appendLine(QStringLiteral("Parsing game download info..."));
        // After a failed manifest transfer the copy on disk is an older one
        // (or none); its file list is not this run's, so nothing is queued.
        if (!manifestFailed)
            queue.append(Manifest::ReadGameFiles(*game, baseText(), mode, manifestPin()));
    }
    nextFile();
}

void GameDownload::startTransfer()
{
    const DownloadItem& item = queue.head();
    if (!canTransfer) {
        // No request can be made: the file is reported as not stored and
        // the run moves on from the event loop, as after a verified file.
        itemNotStored(item);
        QCoreApplication::postEvent(this, new FileSkippedEvent);
        return;
    }
    reply = RequestRules::Get(networkManager, RequestRules::MakeUrl(item.url, settings->nWebPort));
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &GameDownload::slotReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &GameDownload::slotError);
    connect(reply, &QNetworkReply::finished, this, &GameDownload::slotFinished);
    appendLine(QStringLiteral("Downloading ") + item.path);
    incoming->open(item.localPath, item.sha256);
}

void GameDownload::slotReadyRead()
{
    if (!reply || sender() != reply)
        return;
    receive();
}

void GameDownload::receive()
{
    incoming->write(reply->readAll());
    const int lines = ui->listWidget->count();
    if (lines == 0)
        return;
    const DownloadItem& item = queue.head();
    ui->listWidget->item(lines - 1)->setText(
        ProgressLine(item.path, incoming->received(), item.size));
}

void GameDownload::slotError(QNetworkReply::NetworkError eError)
{
    if (!reply || sender() != reply)
        return;
    appendLine(QStringLiteral("Network Error: %1").arg(int(eError)));
}

void GameDownload::slotFinished()
{
    if (!reply || sender() != reply)
        return;
    if (reply->bytesAvailable() > 0)
        receive();
    const bool succeeded = RequestRules::Succeeded(reply);
    reply->deleteLater();
    reply = nullptr;

    const DownloadItem item = queue.dequeue();
    if (!incoming->finish(succeeded, item.crc)) {
        if (succeeded && !item.sha256.isEmpty())
            appendLine(QStringLiteral("Not the file the signed library names: ") + item.path);
        itemNotStored(item);
    }
    nextFile();
}

void GameDownload::itemNotStored(const DownloadItem& item)
{
    appendLine(QStringLiteral("Failed to save file ") + item.path);
    // Stage 1 holds only the manifest.
    if (stage == 1)
        manifestFailed = true;
}

void GameDownload::appendLine(const QString& text)
{
    ui->listWidget->addItem(text);
    ui->listWidget->scrollToBottom();
}

bool GameDownload::keyConfigured() const
{
    return settings && !settings->strPublicKey.empty();
}

QString GameDownload::manifestPin() const
{
    return keyConfigured() ? Manifest::PinnedSha256(*game) : QString();
}

QString GameDownload::baseText() const
{
    return baseUrl.toString();
}
