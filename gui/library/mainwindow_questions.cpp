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
    // The parent owns the box, so it goes with the window if that closes first. The box is only
    // built here: the caller names the buttons, connects what it needs and then opens it.
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// The words of one question. QuestionWords fills the fields by position, so their order here must
// match every braced list below: a field added in the middle would shift the strings after it
// without an error, as most of them share one type. An empty details, decline or alternative means
// that ask() leaves that part of the box out or as it is.
struct Words
{
    QString title;
    QString text;
    QString verb;
    QString details;
    QString decline;     // the Cancel button's text, when not "Cancel"
    QString alternative; // the other action's button, for questions with one
    // The questions of a tile's Download, Repair and Uninstall keep Cancel
    // as their default, as they always had; the launcher's own questions
    // make their action the default, except one that only destroys.
    bool cancelIsDefault = false;
};

// The noun stands inside sentences, so it is lower case; a title that starts with it raises the
// first letter itself. Any mode other than Patch and Repair reads as a download.
QString ModeNoun(DownloadMode mode)
{
    switch (mode) {
    case DownloadMode::Patch:
        return QStringLiteral("update");
    case DownloadMode::Repair:
        return QStringLiteral("repair");
    default:
        return QStringLiteral("download");
    }
}

// Chooses the words only and shows nothing. Titles and paths are either joined with + or passed to
// one arg() call together with the other values. Such a call fills its places in a single pass, so
// a title that holds "%1" or "%2" is shown as it stands; chained arg() calls would replace the
// marks inside it.
Words QuestionWords(const ActionQuestion& question)
{
    const QString& title = question.game.title;
    switch (question.kind) {
    case ActionQuestion::Kind::Download: {
        QStringList details;
        // A negative size means there is no figure to show, and its line is left out. Zero is a
        // real size and is shown.
        if (question.downloadBytes >= 0)
            details << QStringLiteral("Download size: %1").arg(SizeText(question.downloadBytes));
        // Unlike the other two figures, zero is left out here too: with nothing to fetch ahead of
        // this game the line would tell the player nothing.
        if (question.aheadBytes > 0)
            details << QStringLiteral("Still to fetch for the downloads queued before it: %1")
                           .arg(SizeText(question.aheadBytes));
        // Zero free bytes must still be shown, so only a negative figure drops this line. If all
        // three lines are dropped, the joined details are empty and the box gets no informative
        // text.
        if (question.freeBytes >= 0)
            details << QStringLiteral("Free in %1: %2")
                           .arg(question.folder, SizeText(question.freeBytes));
        return {QStringLiteral("Verify Download"),
                QStringLiteral("Download ") + title + '?',
                QStringLiteral("Download"),
                details.join(QLatin1Char('\n')),
                QString(),
                QString(),
                true};
    }
    case ActionQuestion::Kind::Repair:
        return {QStringLiteral("Verify Repair"),
                QStringLiteral("Repair ") + title + '?',
                QStringLiteral("Repair"),
                QString(),
                QString(),
                QString(),
                true};
    case ActionQuestion::Kind::Uninstall:
        // When heldComplete is false the measured bytes are only part of what the game holds, so
        // the text gives them as a lower bound: "more than" the size.
        return {QStringLiteral("Verify Uninstall"),
                QStringLiteral("This will completely remove ") + title +
                    QStringLiteral(". Continue Uninstall?"),
                QStringLiteral("Uninstall"),
                (question.heldComplete ? QStringLiteral("This frees %1.")
                                       : QStringLiteral("This frees more than %1."))
                    .arg(SizeText(question.heldBytes)),
                QString(),
                QString(),
                true};
    case ActionQuestion::Kind::CancelRun: {
        const QString noun = ModeNoun(question.mode);
        // With nothing on disk there is nothing to keep or remove, so the question has no third
        // button. The title is put together from the noun: "repair" gives "R" and "epair", which
        // makes "Cancel Repair".
        if (question.heldBytes <= 0)
            return {QStringLiteral("Cancel ") + noun.left(1).toUpper() + noun.mid(1),
                    QStringLiteral("Cancel the %1 of %2?").arg(noun, title),
                    QStringLiteral("Cancel Run"),
                    QString(),
                    QStringLiteral("Keep Going"),
                    QString(),
                    false};
        // With files on disk the three buttons give three different answers: Yes cancels the run
        // and keeps what arrived, No is the alternative that removes it, and Cancel leaves the run
        // going. The last is renamed "Keep Going" because a button reading "Cancel" could be taken
        // for cancelling the run.
        const QString size = SizeText(question.heldBytes);
        return {
            QStringLiteral("Cancel ") + noun.left(1).toUpper() + noun.mid(1),
            QStringLiteral("Cancel the %1 of %2? %3 have arrived so far.").arg(noun, title, size),
            QStringLiteral("Keep %1 for later").arg(size),
            QStringLiteral("Kept, a later %1 fetches only the rest.").arg(noun),
            QStringLiteral("Keep Going"),
            QStringLiteral("Remove"),
            false};
    }
    case ActionQuestion::Kind::RemoveFiles:
        return {QStringLiteral("Remove Files"),
                QStringLiteral("Remove the files fetched so far for ") + title + '?',
                QStringLiteral("Remove"),
                QStringLiteral("This frees %1. A later download starts over.")
                    .arg(SizeText(question.heldBytes)),
                QString(),
                QString(),
                true};
    // Yes stands for the update and No for playing the installed version, so the caller must read
    // Alternative, not Declined, as the wish to play. Declined does neither.
    case ActionQuestion::Kind::PlayOutdated:
        return {QStringLiteral("Update available"),
                QStringLiteral("A newer version of ") + title +
                    QStringLiteral(" is available. Update it before playing?"),
                QStringLiteral("Update"),
                question.downloadBytes >= 0
                    ? QStringLiteral("The update fetches %1.").arg(SizeText(question.downloadBytes))
                    : QString(),
                QString(),
                QStringLiteral("Play This Version"),
                false};
    case ActionQuestion::Kind::LaunchUnfinished:
        return {QStringLiteral("Verify Launch"),
                QStringLiteral("The last update of ") + title +
                    QStringLiteral(" did not finish, so some of its files may be old or missing. "
                                   "Launch it anyway?"),
                QStringLiteral("Launch"),
                QStringLiteral("Repair from the menu fetches what is missing."),
                QString(),
                QString(),
                false};
    case ActionQuestion::Kind::RepairMissingClient:
        return {QStringLiteral("Client missing"),
                QStringLiteral("The client program of ") + title +
                    QStringLiteral(" is missing:\n") + question.path +
                    QStringLiteral("\nRepair the game to fetch it again?"),
                QStringLiteral("Repair"),
                QString(),
                QString(),
                QString(),
                false};
    case ActionQuestion::Kind::CancelRunFirst: {
        // Uninstall and RemoveFiles have words of their own; any other blocked action reads as
        // "launched". A new kind of action that a run can block needs its own branch here.
        const QString blocked =
            question.blocked == GameAction::Uninstall     ? QStringLiteral("uninstalled")
            : question.blocked == GameAction::RemoveFiles ? QStringLiteral("removed")
                                                          : QStringLiteral("launched");
        return {QStringLiteral("Cancel Run First"),
                title +
                    QStringLiteral(" has a download, patch or repair in the queue, so it "
                                   "cannot be ") +
                    blocked + QStringLiteral(" now. Cancel its run first?"),
                QStringLiteral("Cancel Run"),
                QStringLiteral("What arrived is kept for a later run."),
                QStringLiteral("Keep Run"),
                QString(),
                false};
    }
    }
    // Reached only by a kind that has no case above. All the strings are then empty, so a new kind
    // needs its case before it is asked.
    return {};
}

} // namespace

// Returns as soon as the box is open; the answer comes later from the event loop. The question is
// read only before that, so the caller need not keep it, while the callback moves into the
// connection and must hold something callable.
void MainWindow::ask(const ActionQuestion& question, std::function<void(ActionAnswer)> answer)
{
    const Words words = QuestionWords(question);
    // The buttons are named for what they do; Escape always declines.
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::Cancel;
    // The No button exists only for questions with an alternative. button() gives null for a
    // button the box lacks, so the renaming below tests the same condition.
    if (!words.alternative.isEmpty())
        buttons |= QMessageBox::No;
    QMessageBox* box = NewBox(this, QMessageBox::Question, words.title, words.text, buttons);
    box->button(QMessageBox::Yes)->setText(words.verb);
    if (!words.alternative.isEmpty())
        box->button(QMessageBox::No)->setText(words.alternative);
    if (!words.decline.isEmpty())
        box->button(QMessageBox::Cancel)->setText(words.decline);
    // The default button is the one that Enter presses, so cancelIsDefault decides whether a hasty
    // Enter acts or declines.
    box->setDefaultButton(words.cancelIsDefault ? QMessageBox::Cancel : QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::Cancel);
    if (!words.details.isEmpty())
        box->setInformativeText(words.details.toHtmlEscaped());
    // The result is the standard button's value. Whatever is neither Yes nor No counts as
    // Declined, so closing the box by Escape never starts an action. The window is the context of
    // the connection: once it is gone the callback is not run.
    connect(box, &QMessageBox::finished, this, [answer = std::move(answer)](int result) {
        answer(result == QMessageBox::Yes  ? ActionAnswer::Accepted
               : result == QMessageBox::No ? ActionAnswer::Alternative
                                           : ActionAnswer::Declined);
    });
    box->open();
}

// A notice expects no answer, so nothing is connected to its box. Each kind sets the heading and
// text, and the icon only where it differs from the warning.
void MainWindow::tell(const ActionNotice& notice)
{
    const QString& title = notice.game.title;
    QString heading;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Warning;
    switch (notice.kind) {
    case ActionNotice::Kind::NoSpace:
        heading = QStringLiteral("Not enough space");
        // The missing amount comes ready in the notice and is not worked out here. In both texts
        // arg() applies to the literal alone, before the title is joined to it, so marks in the
        // title are left as they are.
        if (notice.aheadBytes > 0)
            text = title + QStringLiteral(" needs %1, the downloads queued before it still "
                                          "need %2, and %3 are free in %4: %5 more are needed.")
                               .arg(SizeText(notice.neededBytes), SizeText(notice.aheadBytes),
                                    SizeText(notice.freeBytes), notice.folder,
                                    SizeText(notice.missingBytes));
        else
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
    // This text ends with the folder's path, which the player can then select and copy to open it
    // by hand.
    if (notice.kind == ActionNotice::Kind::NoFileManager)
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

void MainWindow::showRuns(const QString& uuid)
{
    // Does nothing while the downloads dock does not exist yet. With an empty uuid the panel is
    // shown and its selection stays.
    showDownloads(uuid);
}

bool MainWindow::openFolder(const QString& folder)
{
    // fromLocalFile makes a proper file URL of the path; parsed as a URL directly, a drive letter
    // would be taken for the scheme and a "#" would cut the path short.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// Serves one dialog at a time: a second call replaces unattendedGame and so frees the copy that a
// dialog still open is reading. The call returns once the dialog is shown, and ended brings the
// result later.
void MainWindow::runDialog(const GameInfo& game, DownloadMode mode, bool closeWhenFinished,
                           std::function<void(bool, const QString&)> ended)
{
    // The dialog reads the game through a pointer: a copy that lives as
    // long as the window.
    unattendedGame = std::make_unique<GameInfo>(game);
    auto* dialog =
        new GameDownload(unattendedGame.get(), portalSettings(), mode, closeWhenFinished, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The outcome is read from the dialog itself, not from the result code of finished. The dialog
    // is still there at that moment, since deletion on close is deferred to the event loop.
    connect(dialog, &QDialog::finished, this, [dialog, ended = std::move(ended)] {
        ended(dialog->succeeded(), dialog->summaryText());
    });
    // Modal as it always was, but shown without a loop of its own.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

// Gives a copy of the record as listed now, so the caller can keep it while a build replaces the
// lists. When no list has the uuid, the result is false and game is left untouched; a tile's
// request is then dropped in setUpDownloads().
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
