// The window's side of the game actions: the controller's questions and
// notices in words, shown without waiting (no nested event loop), and the
// dialog of the command line's unattended runs.
#include "library/mainwindow.h"

#include "actions/gameactions.h"
#include "download/gamedownload.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"
#include "tiles/gameentry.h"
#include "tiles/tilewords.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace {

// A box shown window-modal without waiting, gone once answered. The text
// holds the title from the server: plain text.
QMessageBox* NewBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                    const QString& text, QMessageBox::StandardButtons buttons)
{
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

struct Words
{
    QString title;
    QString text;
    QString verb;
    QString details;
    QString decline; // the Cancel button's text, when not "Cancel"
};

Words QuestionWords(const ActionQuestion& question)
{
    const QString& title = question.game.title;
    switch (question.kind) {
    case ActionQuestion::Kind::Download: {
        QStringList details;
        if (question.downloadBytes >= 0)
            details << QStringLiteral("Download size: %1").arg(SizeText(question.downloadBytes));
        if (question.freeBytes >= 0)
            details << QStringLiteral("Free in %1: %2")
                           .arg(question.folder, SizeText(question.freeBytes));
        return {QStringLiteral("Verify Download"), QStringLiteral("Download ") + title + '?',
                QStringLiteral("Download"), details.join(QLatin1Char('\n')), QString()};
    }
    case ActionQuestion::Kind::Repair:
        return {QStringLiteral("Verify Repair"), QStringLiteral("Repair ") + title + '?',
                QStringLiteral("Repair"), QString(), QString()};
    case ActionQuestion::Kind::Uninstall:
        return {QStringLiteral("Verify Uninstall"),
                QStringLiteral("This will completely remove ") + title +
                    QStringLiteral(". Continue Uninstall?"),
                QStringLiteral("Uninstall"),
                (question.heldComplete ? QStringLiteral("This frees %1.")
                                       : QStringLiteral("This frees more than %1."))
                    .arg(SizeText(question.heldBytes)),
                QString()};
    case ActionQuestion::Kind::LaunchUnfinished:
        return {QStringLiteral("Verify Launch"),
                QStringLiteral("The last update of ") + title +
                    QStringLiteral(" did not finish, so some of its files may be old or missing. "
                                   "Launch it anyway?"),
                QStringLiteral("Launch"),
                QStringLiteral("Repair from the menu fetches what is missing."), QString()};
    case ActionQuestion::Kind::RepairMissingClient:
        return {QStringLiteral("Client missing"),
                QStringLiteral("The client program of ") + title +
                    QStringLiteral(" is missing:\n") + question.path +
                    QStringLiteral("\nRepair the game to fetch it again?"),
                QStringLiteral("Repair"), QString(), QString()};
    case ActionQuestion::Kind::CancelRunFirst: {
        const QString blocked = question.blocked == GameAction::Uninstall
                                    ? QStringLiteral("uninstalled")
                                    : QStringLiteral("launched");
        return {QStringLiteral("Cancel Run First"),
                title +
                    QStringLiteral(" has a download, patch or repair in the queue, so it "
                                   "cannot be ") +
                    blocked + QStringLiteral(" now. Cancel its run first?"),
                QStringLiteral("Cancel Run"),
                QStringLiteral("What arrived is kept for a later run."),
                QStringLiteral("Keep Run")};
    }
    }
    return {};
}

} // namespace

void MainWindow::ask(const ActionQuestion& question, std::function<void(bool)> answer)
{
    const Words words = QuestionWords(question);
    // Cancel is the default, so Enter and Escape both decline, and the
    // button that goes on is named for what it does.
    QMessageBox* box = NewBox(this, QMessageBox::Question, words.title, words.text,
                              QMessageBox::Yes | QMessageBox::Cancel);
    box->button(QMessageBox::Yes)->setText(words.verb);
    if (!words.decline.isEmpty())
        box->button(QMessageBox::Cancel)->setText(words.decline);
    box->setDefaultButton(QMessageBox::Cancel);
    if (!words.details.isEmpty())
        box->setInformativeText(words.details.toHtmlEscaped());
    connect(box, &QMessageBox::finished, this,
            [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
    box->open();
}

void MainWindow::tell(const ActionNotice& notice)
{
    const QString& title = notice.game.title;
    QString heading;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Warning;
    switch (notice.kind) {
    case ActionNotice::Kind::NoSpace:
        heading = QStringLiteral("Not enough space");
        text = title + QStringLiteral(" needs %1, and %2 are free in %3: %4 more are needed.")
                           .arg(SizeText(notice.neededBytes), SizeText(notice.freeBytes),
                                notice.folder, SizeText(notice.missingBytes));
        break;
    case ActionNotice::Kind::NoFileManager:
        icon = QMessageBox::Information;
        heading = OpenFolderText();
        text = QStringLiteral("No file manager opened the folder of ") + title +
               QStringLiteral(". The game lies in:\n") + notice.folder;
        break;
    case ActionNotice::Kind::ClientNotStarted:
        heading = QStringLiteral("Launch");
        text = QStringLiteral("The client program of ") + title +
               QStringLiteral(" could not be started:\n") + notice.path;
        break;
    case ActionNotice::Kind::InUse:
        heading = QStringLiteral("In use");
        text = title + QStringLiteral(" is in use by another K/E/L Vevide window, which is "
                                      "changing its files. Try again once it is done.");
        break;
    }
    QMessageBox* box = NewBox(this, icon, heading, text, QMessageBox::Ok);
    if (notice.kind == ActionNotice::Kind::NoFileManager)
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

void MainWindow::showRuns(const QString& uuid)
{
    showDownloads(uuid);
}

bool MainWindow::openFolder(const QString& folder)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void MainWindow::runDialog(const GameInfo& game, DownloadMode mode, bool closeWhenFinished,
                           std::function<void(bool, const QString&)> ended)
{
    // The dialog reads the game through a pointer: a copy that lives as
    // long as the window.
    unattendedGame = std::make_unique<GameInfo>(game);
    auto* dialog =
        new GameDownload(unattendedGame.get(), portalSettings(), mode, closeWhenFinished, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [dialog, ended = std::move(ended)] {
        ended(dialog->succeeded(), dialog->summaryText());
    });
    // Modal as it always was, but shown without a loop of its own.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

bool MainWindow::listedGame(const QString& uuid, GameInfo* game) const
{
    for (const GameTileList* list : {ui->list_Installed, ui->list_Available}) {
        const int row = list->rowOf(uuid);
        if (row >= 0) {
            *game = list->gameAt(row);
            return true;
        }
    }
    return false;
}
