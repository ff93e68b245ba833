// What the window does for the player beyond listing games: the order and
// the remembered geometry, the keys of the filter field, the keyboard
// focus kept on a game over a rebuild, and the line under the library's
// status that names the settings file and offers Retry and Settings.
#include "library/mainwindow.h"

#include "base/settingsfile.h"
#include "download/bandwidthlimiter.h"
#include "download/downloadspanel.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"
#include "library/windowstate.h"
#include "settings/settingsdialog.h"
#include "tiles/gameentry.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

namespace {

// Down, Enter or Return in the filter field move to the first game listed.
// The status row follows the status line: shown and hidden with it.
class ViewKeys : public QObject
{
public:
    // The widgets are held, not the form: the form is deleted before the
    // window's children, which still send events here as they go.
    ViewKeys(MainWindow* owner, Ui_MainWindow* form)
        : QObject(owner), window(owner), filter(form->lineEdit_Filter),
          status(form->label_LibraryStatus), actions(form->widget_StatusActions)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == status) {
            if (!actions)
                return false;
            if (event->type() == QEvent::ShowToParent)
                actions->show();
            else if (event->type() == QEvent::HideToParent)
                actions->hide();
            return false;
        }
        if (watched != filter || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Down && key->key() != Qt::Key_Return &&
            key->key() != Qt::Key_Enter)
            return false;
        return window->focusFirstGame();
    }

private:
    MainWindow* window;
    QObject* filter;
    QObject* status;
    QPointer<QWidget> actions;
};

QString settingsFilePath(const PortalSettings* settings)
{
    const std::string& loaded = settings ? settings->strIniFile : std::string();
    return QFileInfo(loaded.empty() ? QStringLiteral("kel_portal.ini")
                                    : QString::fromLocal8Bit(loaded.c_str()))
        .absoluteFilePath();
}

} // namespace

void MainWindow::setupViewState()
{
    new WindowState(this, ui->comboBox_Order, {ui->list_Installed, ui->list_Available},
                    !settings || settings->strUuid.empty());

    auto* keys = new ViewKeys(this, ui);
    ui->lineEdit_Filter->installEventFilter(keys);
    ui->label_LibraryStatus->installEventFilter(keys);

    connect(ui->pushButton_Retry, &QPushButton::clicked, this, &MainWindow::refreshLibrary);
    connect(ui->pushButton_Settings, &QPushButton::clicked, this, &MainWindow::openSettings);
    updateSettingsLine();

    // Settings are always at hand: a button beside the filter, and Ctrl+,
    // (with the platform's own key for preferences, when it has another).
    auto* settingsAction = new QAction(tr("Settings…"), this);
    settingsAction->setObjectName(QStringLiteral("actionSettings"));
    QList<QKeySequence> settingsKeys{QKeySequence(Qt::CTRL | Qt::Key_Comma)};
    for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Preferences))
        if (!key.isEmpty() && !settingsKeys.contains(key))
            settingsKeys.append(key);
    settingsAction->setShortcuts(settingsKeys);
    settingsAction->setToolTip(tr("Server address and download settings (%1)")
                                   .arg(settingsKeys.first().toString(QKeySequence::NativeText)));
    connect(settingsAction, &QAction::triggered, this, &MainWindow::openSettings);
    addAction(settingsAction);
    ui->toolButton_Settings->setDefaultAction(settingsAction);

    // Tab goes from the filter to the order, into the installed games, the
    // games to download, then the downloads panel; the window's buttons
    // (also on their keys) come after.
    QList<QWidget*> order;
    order << ui->lineEdit_Filter << ui->comboBox_Order << ui->list_Installed << ui->list_Available;
    if (panel)
        order += panel->tabStops();
    order << ui->toolButton_Downloads << ui->toolButton_Settings << ui->pushButton_Retry
          << ui->pushButton_Settings;
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order.at(i - 1), order.at(i));

    // The game whose tile had the focus keeps it over a rebuild, in
    // whichever list it now stands.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // Focus pushed on by a tile that was hidden (kept while an action
        // runs) is no choice of the player's.
        if (qobject_cast<GameEntry*>(old) && !old->isVisible())
            return;
        if (auto* tile = qobject_cast<GameEntry*>(now); tile && isAncestorOf(tile))
            focusedGame = tile->gameInfo().uuid;
    });
    connect(this, &MainWindow::gameListBuilt, this, [this] {
        QWidget* focus = QApplication::focusWidget();
        if (focusedGame.isEmpty() ||
            (focus && focus != this && isAncestorOf(focus) && !qobject_cast<GameEntry*>(focus)))
            return;
        if (auto* tile = qobject_cast<GameEntry*>(focus);
            tile && tile->gameInfo().uuid == focusedGame)
            return;
        for (GameTileList* list : {ui->list_Installed, ui->list_Available}) {
            if (list->focusRow(list->rowOf(focusedGame)))
                return;
        }
    });
}

bool MainWindow::focusFirstGame()
{
    for (GameTileList* list : {ui->list_Installed, ui->list_Available}) {
        if (list->focusRow(0))
            return true;
    }
    return false;
}

bool MainWindow::noServerSetUp() const
{
    return settings && settings->strWebUrl == PortalSettings().strWebUrl &&
           !QFileInfo::exists(settingsFilePath(settings));
}

void MainWindow::updateSettingsLine()
{
    const QString path = settingsFilePath(settings);
    if (!QFileInfo::exists(path)) {
        ui->label_SettingsFile->setText(
            QStringLiteral("No server is configured yet: set its address under Settings. "
                           "They are kept in ") +
            path);
        return;
    }
    ui->label_SettingsFile->setText(QStringLiteral("Settings file: ") + path);
}

void MainWindow::openSettings()
{
    const QString path = settingsFilePath(settings);
    SettingsDialog dialog(path, this);
    // The check gives up on a silent server as the window's refresh does.
    dialog.setCheckSilence(silenceMs);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The new values take effect now: the keys the dialog writes are read
    // again from the file, the command line's switches stay.
    if (settings) {
        const PortalSettings defaults;
        settings->strWebUrl = defaults.strWebUrl;
        settings->nWebPort = defaults.nWebPort;
        settings->nConnections = defaults.nConnections;
        settings->nMaxSpeed = defaults.nMaxSpeed;
        settings->strMirrors = defaults.strMirrors;
        settings->strPublicKey = defaults.strPublicKey;
        LoadSettingsFile(path.toLocal8Bit().toStdString(), *settings);
        // Downloads under way follow a new speed cap from their next read.
        BandwidthLimiter::Shared().setRate(quint64(std::max(settings->nMaxSpeed, 0)) * 1024);
    }
    updateSettingsLine();
    refreshLibrary();
}
