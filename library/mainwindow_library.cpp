// Library refresh and list builder of MainWindow.
#include "library/mainwindow.h"

// The methods here have empty bodies: a call returns at once, sends no request and leaves the game
// and layouts passed to it unchanged.
void MainWindow::refreshLibrary() {}
void MainWindow::slotError(QNetworkReply::NetworkError) {}
void MainWindow::slotFinished() {}
void MainWindow::slotReadyRead() {}
void MainWindow::openGameLibrary() {}
void MainWindow::openDatabase(const QFileInfo&, const QString&) {}
void MainWindow::populateGameList() {}
void MainWindow::addGameEntry(GameInfo&, const QString&, QVBoxLayout*) {}
void MainWindow::clearLayout(QLayout*) {}
