#include "support/actiondriver.h"

#include "base/async.h"
#include "download/gamedownload.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

ActionDriver::ActionDriver()
{
    qApp->installEventFilter(this);
}

ActionDriver::~ActionDriver()
{
    qApp->removeEventFilter(this);
}

bool ActionDriver::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Show)
        return false;

    // The answers are posted: the window's own event loop has not started
    // yet when it is shown, and it is that loop that must deliver them.
    if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        QAbstractButton* yes = box->button(QMessageBox::Yes);
        QAbstractButton* no = box->button(QMessageBox::No);
        questions.append({box->windowTitle(), box->text(), box->standardButtons(),
                          box->standardButton(box->defaultButton()), box->textFormat(),
                          box->informativeText(), yes ? yes->text() : QString(),
                          no ? no->text() : QString()});
        QPointer<QMessageBox> guard(box);
        const Answer reply = answer;
        QTimer::singleShot(0, this, [guard, reply] {
            if (!guard)
                return;
            // A box without the expected button (an error box, say) is
            // simply closed.
            if (reply == Yes || reply == Cancel || reply == No) {
                QAbstractButton* button = guard->button(reply == Yes  ? QMessageBox::Yes
                                                        : reply == No ? QMessageBox::No
                                                                      : QMessageBox::Cancel);
                if (button)
                    button->click();
                else
                    guard->reject();
                return;
            }
            const Qt::Key key = reply == Escape ? Qt::Key_Escape : Qt::Key_Enter;
            QWidget* target = guard->focusWidget() ? guard->focusWidget() : guard.data();
            QTest::keyClick(target, key);
        });
    } else if (auto* menu = qobject_cast<QMenu*>(watched)) {
        QStringList texts;
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            if (!menuChoice.isEmpty() && action->text() == menuChoice)
                chosen = action;
        }
        menus.append(texts);
        QPointer<QMenu> guard(menu);
        QPointer<QAction> item(chosen);
        QTimer::singleShot(0, this, [guard, item] {
            if (!guard)
                return;
            if (item) {
                guard->setActiveAction(item);
                QTest::keyClick(guard, Qt::Key_Return);
            } else {
                QTest::keyClick(guard, Qt::Key_Escape);
            }
        });
    } else if (auto* dialog = qobject_cast<GameDownload*>(watched)) {
        dialogTiles.append(dialog->gameInfo().uuid);
        // A run that closes by itself is left to end; one that waits for
        // the user at its end (OK enabled) is closed as the user would.
        QPointer<GameDownload> guard(dialog);
        auto* poll = new QTimer(this);
        poll->setInterval(5);
        connect(poll, &QTimer::timeout, this, [guard, poll] {
            if (!guard) {
                poll->deleteLater();
                return;
            }
            auto* buttons = guard->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (guard->isVisible() && buttons &&
                buttons->button(QDialogButtonBox::Ok)->isEnabled()) {
                poll->deleteLater();
                guard->reject();
            }
        });
        poll->start();
    }
    return false;
}

namespace {

class QuitCounter : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit) {
            ++count;
            return true;
        }
        return false;
    }
};

} // namespace

int QuitRequestsDuring(const std::function<void()>& action)
{
    QuitCounter counter;
    qApp->installEventFilter(&counter);
    QObject context;
    // The action's questions and the work it hands the pool are answered
    // from this loop: it ends once no question, menu or dialog is shown
    // and the pool is idle, for a few turns of the loop in a row. A minute
    // is far more than any of them takes: past it the loop ends anyway and
    // says what was still open, so the test fails on its checks with that
    // to go on rather than hanging.
    QTimer settle;
    QElapsedTimer waited;
    int quiet = 0;
    QObject::connect(&settle, &QTimer::timeout, &context, [&quiet, &waited] {
        QStringList open;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget))
                open.append(QStringLiteral("question \"%1\"").arg(box->text()));
            else if (qobject_cast<QMenu*>(widget) || qobject_cast<GameDownload*>(widget))
                open.append(QString::fromLatin1(widget->metaObject()->className()));
        }
        const int busy = Async::Pool()->activeThreadCount();
        quiet = open.isEmpty() && busy == 0 ? quiet + 1 : 0;
        if (quiet >= 3) {
            QCoreApplication::exit(0);
        } else if (waited.elapsed() > 60000) {
            qWarning("QuitRequestsDuring: still open after a minute: %s; %d pool threads busy",
                     qPrintable(open.join(QStringLiteral(", "))), busy);
            QCoreApplication::exit(1);
        }
    });
    QTimer::singleShot(0, &context, [&action, &settle, &waited] {
        action();
        waited.start();
        settle.start(5);
    });
    QCoreApplication::exec();
    qApp->removeEventFilter(&counter);
    return counter.count;
}

void WriteRecordingClient(const QString& path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        qFatal("cannot create the folder of %s", qPrintable(path));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    // Renamed into place so a reader never sees half a file.
    file.write("#!/bin/sh\n"
               "{ pwd -P; echo \"$#\"; } > started.tmp && mv started.tmp started.txt\n");
    file.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
