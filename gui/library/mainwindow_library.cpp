// Library refresh and list builder of MainWindow.
#include "library/mainwindow.h"

#include "base/programlog.h"
#include "base/sqlitehandle.h"
#include "library/gamelibrary.h"
#include "library/librarystore.h"
#include "library/requestrules.h"
#include "library/ui_mainwindow.h"
#include "tiles/gameentry.h"

#include <QFileInfo>
#include <QFrame>
#include <QMessageBox>
#include <QVBoxLayout>

void MainWindow::refreshLibrary()
{
    const QUrl url =
        RequestRules::MakeUrl(QString::fromLocal8Bit(settings->strWebUrl),
                              QString::fromLatin1(LibraryStore::LibraryFile), settings->nWebPort);
    reply = RequestRules::Get(networkManager, url);
    // The window is the context of every connection: once it is gone no
    // slot runs, whatever the reply still emits.
    connect(reply, &QNetworkReply::readyRead, this, &MainWindow::slotReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::slotError);
    connect(reply, &QNetworkReply::finished, this, &MainWindow::slotFinished);
}

void MainWindow::slotReadyRead()
{
    if (reply)
        replyBuffer->append(reply->readAll());
}

void MainWindow::slotError(QNetworkReply::NetworkError eError)
{
    const QString line = QStringLiteral("Network Error: %1").arg(static_cast<int>(eError));
    WriteLog(line.toLocal8Bit().toStdString());
}

void MainWindow::slotFinished()
{
    if (!reply)
        return;
    replyBuffer->append(reply->readAll());
    // Only a whole published library may replace the copy on disk; after an
    // error or a redirect answer the lists come from the last good copy.
    LibraryStore::StoreLibrary(*replyBuffer, RequestRules::Succeeded(reply));
    reply->deleteLater();
    reply = nullptr;
    replyBuffer->clear();
    openGameLibrary();
    populateGameList();
}

void MainWindow::openGameLibrary()
{
    openDatabase(QFileInfo(QString::fromLatin1(LibraryStore::LibraryFile)),
                 QString::fromLatin1(GameLibrary::LibraryConnection));
}

void MainWindow::openDatabase(const QFileInfo& file, const QString& connectionName)
{
    // Every reader opens the library read-only through a handle of its own;
    // this only tells the player when the stored copy cannot be opened at
    // all. No library yet (a first start without the server) is no error,
    // and nothing here creates one.
    if (!file.exists())
        return;
    bool opened = false;
    {
        const SqliteHandle library(file.absoluteFilePath(), connectionName);
        opened = library.isOpen();
        if (!opened)
            library.report(QStringLiteral("Failed to open database"));
    }
    if (!opened) {
        QMessageBox::critical(this, tr("Error"),
                              QStringLiteral("Failed to open database ") + file.fileName(),
                              QMessageBox::Ok);
    }
}

void MainWindow::populateGameList()
{
    // Widgets added to a list on screen are shown one at a time later, each
    // laying out the whole list again: the cost would grow with the square
    // of the number of games. A list that is hidden meanwhile shows all its
    // tiles in one pass when it comes back.
    QWidget* const lists[] = {ui->scrollAreaWidgetContents, ui->scrollAreaWidgetContents_2};
    bool listVisible[2];
    for (int i = 0; i < 2; ++i) {
        listVisible[i] = lists[i]->isVisible();
        if (listVisible[i])
            lists[i]->hide();
    }

    // The old tiles die here, so the list of them must not outlive them.
    gameEntries.clear();
    clearLayout(ui->verticalLayout_Available);
    clearLayout(ui->verticalLayout_Installed);

    QList<GameInfo> games = GameLibrary::BuildGameList();
    for (GameInfo& game : games) {
        if (game.installed)
            addGameEntry(game, QStringLiteral("Launch"), ui->verticalLayout_Installed);
        else
            addGameEntry(game, QStringLiteral("Download"), ui->verticalLayout_Available);
    }
    for (int i = 0; i < 2; ++i) {
        if (listVisible[i])
            lists[i]->show();
    }

    emit gameListBuilt();
    // The step may start an action that rebuilds the lists again: nothing
    // of this build may be touched after it.
    runCommandLineStep();
}

void MainWindow::addGameEntry(GameInfo& info, const QString& verb, QVBoxLayout* layout)
{
    auto* entry = new GameEntry(info, verb, this);
    gameEntries.append(entry);
    // Keeps the tiles packed at the top of the scroll area.
    layout->setAlignment(Qt::AlignTop);
    layout->addWidget(entry);
    auto* line = new QFrame();
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
}

void MainWindow::clearLayout(QLayout* layout)
{
    // Every item leaves the layout before any widget dies: Qt looks for a
    // dying widget in the layouts of its parent, and over a full list that
    // search would cost as much as the list is long, for every tile.
    QList<QLayoutItem*> items;
    while (layout->count() > 0)
        items.append(layout->takeAt(0));
    for (QLayoutItem* item : items) {
        if (QLayout* inner = item->layout())
            clearLayout(inner);
        else if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
}
