/*
 * Restores the window's geometry and the order of the lists from an ini file and writes them back
 * when they change. The constructor applies the stored values before it connects the combo box and
 * installs the event filter, so restoring saves nothing. The filter then compares the geometry at
 * hide or close with the one at first show.
 */
#include "library/windowstate.h"

#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"

#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>

namespace {

const QString kGeometry = QStringLiteral("window/geometry");
const QString kOrder = QStringLiteral("lists/order");
const QString kByTitle = QStringLiteral("title");
const QString kByLibrary = QStringLiteral("library");

// Each use opens its own QSettings, which writes its changes out when it is destroyed at the end
// of the caller's scope.
QSettings stateFile()
{
    return QSettings(WindowState::FilePath(), QSettings::IniFormat);
}

} // namespace

QString WindowState::FilePath()
{
    return QDir::current().absoluteFilePath(QStringLiteral("kel_window.ini"));
}

WindowState::WindowState(QMainWindow* mainWindow, QComboBox* order,
                         const QList<GameTileList*>& tileLists, bool rememberGeometry)
    : QObject(mainWindow), window(mainWindow), lists(tileLists), remember(rememberGeometry)
{
    const QSettings state = stateFile();
    // With no stored geometry the byte array is empty, restoreGeometry returns false and the
    // default size applies.
    const bool restored = window->restoreGeometry(state.value(kGeometry).toByteArray());
    if (!restored) {
        // The default, within the screen it opens on.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QSize room = screen->availableSize();
            window->resize(std::min(kDefaultWindowWidth, room.width()),
                           std::min(kDefaultWindowHeight, room.height()));
        }
    }
    // Anything but "library", a missing key included, means by title.
    const int index = state.value(kOrder).toString() == kByLibrary ? 1 : 0;
    order->setCurrentIndex(index);
    // Called directly because the signal is not connected yet, and an unchanged index would emit
    // none.
    applyOrder(index);
    connect(order, &QComboBox::currentIndexChanged, this, [this](int chosen) {
        applyOrder(chosen);
        QSettings file = stateFile();
        file.setValue(kOrder, chosen == 1 ? kByLibrary : kByTitle);
    });
    window->installEventFilter(this);
}

void WindowState::applyOrder(int index)
{
    for (GameTileList* list : lists)
        list->setOrder(index == 1 ? GameTileList::Order::Library : GameTileList::Order::Title);
}

void WindowState::saveGeometry()
{
    QSettings file = stateFile();
    file.setValue(kGeometry, window->saveGeometry());
}

bool WindowState::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window)
        return QObject::eventFilter(watched, event);
    // Only the first show sets the baseline; hiding and showing again keeps it.
    if (event->type() == QEvent::Show && !shown) {
        shown = true;
        shownAt = window->geometry();
    } else if (event->type() == QEvent::Hide || event->type() == QEvent::Close) {
        // Only a window the player moved or resized leaves a file: a run
        // that never changed it (an unattended one, say) writes nothing.
        if (remember && shown && window->geometry() != shownAt)
            saveGeometry();
    }
    return QObject::eventFilter(watched, event);
}
