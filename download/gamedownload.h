#pragma once

#include "app/portalsettings.h"
#include "download/downloaditem.h"
#include "library/gameinfo.h"

#include <QDialog>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

class Ui_GameDownload;

// The modal dialog that brings one game's client and game files on disk in
// line with what the server publishes, one verified file at a time.
class GameDownload : public QDialog
{
    Q_OBJECT

public:
    GameDownload(const GameInfo* game, DownloadMode mode, bool closeWhenFinished,
                 QWidget* parent);
    ~GameDownload() override;

private:
};
