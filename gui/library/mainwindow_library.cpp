// Library refresh and list builder of MainWindow.
#include "library/mainwindow.h"

#include "base/programlog.h"
#include "library/gamelibrary.h"
#include "library/librarystore.h"
#include "library/requestrules.h"
#include "library/signature.h"
#include "library/ui_mainwindow.h"
#include "tiles/gameentry.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QVBoxLayout>

void MainWindow::refreshLibrary()
{
    const QString base = QString::fromLocal8Bit(settings->strWebUrl);
    RequestRules::ClearExtraCertificates();
    if (!settings->strCaFile.empty()) {
        QString error;
        if (!RequestRules::TrustCaFile(QString::fromLocal8Bit(settings->strCaFile), &error))
            WriteLog(("ca_file not used: " + error).toLocal8Bit().toStdString());
    }
    LibraryFetch::Setup setup;
    setup.base = base;
    setup.port = settings->nWebPort;
    setup.keyConfigured = !settings->strPublicKey.empty();
    setup.publicKey = Signature::ParsePublicKey(QString::fromLocal8Bit(settings->strPublicKey));
    if (setup.keyConfigured && setup.publicKey.isEmpty())
        WriteLog("public_key is not the base64 text of an Ed25519 public key: no library from "
                 "the server can be verified");
    // The window is the context of the connection: once it is gone no slot
    // runs, whatever the fetch still emits.
    connect(libraryFetch, &LibraryFetch::finished, this, &MainWindow::libraryFetched,
            Qt::UniqueConnection);
    libraryFetch->start(setup);
}

QString MainWindow::libraryStatus() const
{
    return ui->label_LibraryStatus->text();
}

void MainWindow::showLibraryStatus(const QString& text)
{
    ui->label_LibraryStatus->setText(text);
    ui->label_LibraryStatus->setVisible(!text.isEmpty());
}

void MainWindow::libraryFetched(LibraryFetch::Outcome outcome, const QString& reason)
{
    const QFileInfo saved(QString::fromLatin1(LibraryStore::LibraryFile));
    const bool haveCopy = saved.isFile() && saved.size() > 0;
    QString status;
    if (outcome == LibraryFetch::Outcome::Stored) {
        status.clear();
    } else if (outcome == LibraryFetch::Outcome::Unverified && haveCopy) {
        status = QStringLiteral("The game library from the server could not be verified; showing "
                                "the last verified copy.");
    } else if (outcome == LibraryFetch::Outcome::NotFetched && haveCopy &&
               libraryFetch->serverUnreachable()) {
        status = QStringLiteral("Offline: showing the library from %1.")
                     .arg(QLocale().toString(saved.lastModified(), QLocale::ShortFormat));
    } else {
        QUrl server =
            RequestRules::MakeUrl(QString::fromLocal8Bit(settings->strWebUrl), settings->nWebPort);
        QString name = server.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                              QUrl::RemoveFragment | QUrl::StripTrailingSlash);
        if (server.host().isEmpty())
            name = QString::fromLocal8Bit(settings->strWebUrl);
        status =
            QStringLiteral("The game library could not be fetched from %1: %2.").arg(name, reason);
    }
    showLibraryStatus(status);
    openGameLibrary();
    populateGameList();
}

void MainWindow::openGameLibrary()
{
    // Nothing writes the library here; a missing one must not be created
    // as an empty file (the next start would take it for a saved copy).
    if (!QFileInfo::exists(QString::fromLatin1(LibraryStore::LibraryFile))) {
        QSqlDatabase db = QSqlDatabase::addDatabase(
            QStringLiteral("QSQLITE"), QString::fromLatin1(GameLibrary::LibraryConnection));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        db.setDatabaseName(
            QFileInfo(QString::fromLatin1(LibraryStore::LibraryFile)).absoluteFilePath());
        return;
    }
    openDatabase(QFileInfo(QString::fromLatin1(LibraryStore::LibraryFile)),
                 QString::fromLatin1(GameLibrary::LibraryConnection));
}

void MainWindow::openDatabase(const QFileInfo& file, const QString& connectionName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(file.absoluteFilePath());
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!db.open()) {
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

    QList<GameInfo> games =
        GameLibrary::BuildGameList(QString::fromLatin1(GameLibrary::LibraryConnection));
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
