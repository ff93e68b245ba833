#pragma once

#include "base/portalsettings.h"
#include "download/downloaditem.h"
#include "library/gameinfo.h"

#include <QDialog>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQueue>
#include <QUrl>

#include <memory>

class StreamingFile;
class Ui_GameDownload;

// The modal dialog that brings one game's client and game files on disk in
// line with what the server publishes, one verified file at a time.
//
// A run passes through four stages: 0 the client build's files (download
// and repair runs), 1 the manifest, 2 the game files the manifest lists,
// 3 finished. Each queued file is verified first and fetched only when it
// is missing or differs; received bytes are streamed to disk and stored
// only when they are complete and match their digest.
class GameDownload : public QDialog
{
    Q_OBJECT

public:
    // parent is the game's tile; the server address and port come from the
    // MainWindow among its ancestors. The run starts here.
    GameDownload(const GameInfo* game, DownloadMode mode, bool closeWhenFinished, QWidget* parent);
    ~GameDownload() override;

protected:
    void customEvent(QEvent* event) override;

private slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void slotError(QNetworkReply::NetworkError eError);
    void slotFinished();
    void slotReadyRead();

private:
    void nextFile();
    void downloadFinished();
    void gatherClientDownloadInfo();
    void gatherGameDownloadInfo();
    void parseGameDownloadInfo();
    void startTransfer();
    void receive();
    void itemNotStored(const DownloadItem& item);
    void appendLine(const QString& text);
    QString baseText() const;
    bool keyConfigured() const;  // files are then checked by the library's SHA-256
    QString manifestPin() const; // the manifest's SHA-256 named by the library, with a key

    Ui_GameDownload* ui;
    QNetworkAccessManager networkManager;
    QQueue<DownloadItem> queue;
    QUrl baseUrl;
    std::unique_ptr<StreamingFile> incoming; // receiving end of the transfer in flight
    QNetworkReply* reply = nullptr;
    const PortalSettings* settings = nullptr;
    const GameInfo* game;
    int stage = 0;
    DownloadMode mode;
    bool closeWhenFinished;
    bool canTransfer = false;    // a server is known and the game's folders are safe
    bool manifestFailed = false; // this run did not store a fresh manifest
    bool constructing = true;
};
