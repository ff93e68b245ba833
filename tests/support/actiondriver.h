#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// Plays the user for the game actions: it answers the question boxes, picks
// context-menu items and closes download dialogs from inside the nested
// event loops the actions run, and records what it saw. It acts on every
// such window that is shown while it exists.
class ActionDriver : public QObject
{
    Q_OBJECT

public:
    enum Answer
    {
        Yes,
        Cancel,
        No,    // the question's other action, where it has one
        Enter, // the key, sent where a user's key press would go
        Escape
    };

    struct Question
    {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        Qt::TextFormat textFormat;
        QString informativeText; // the further line under the text
        QString yesText;         // what the Yes button says ("Uninstall"), if there is one
        QString noText;          // what the No button (the other action) says, if there is one
    };

    ActionDriver();
    ~ActionDriver() override;

    Answer answer = Cancel;
    QString menuChoice; // item text to choose; empty dismisses the menu

    QList<Question> questions;
    QList<QStringList> menus; // item texts of each menu shown, "-" for a separator
    QStringList dialogTiles;  // uuid of the game of each download dialog shown

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Runs action inside the application's own event loop, where a quit request
// takes effect, until what it started has settled (its questions answered,
// its work on the pool done), and returns how many times the application
// was asked to quit meanwhile. The requests are swallowed so the test can
// go on.
int QuitRequestsDuring(const std::function<void()>& action);

// Writes a stand-in client program at path, stored as a download stores it:
// without the execute permission. Started, it writes its working directory
// and its number of arguments, one per line, to "started.txt" in its
// working directory.
void WriteRecordingClient(const QString& path);
