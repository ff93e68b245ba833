#include "library/mainwindow.h"

#include "download/bandwidthlimiter.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"

#include "kelversion.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QVBoxLayout>

#include <algorithm>

MainWindow::MainWindow(PortalSettings* portalSettings, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), libraryFetch(new LibraryFetch(this)),
      settings(portalSettings)
{
    ui->setupUi(this);
    ui->verticalLayout->setEnabled(false);

    connect(ui->lineEdit_Filter, &QLineEdit::textChanged, this, [this](const QString& text) {
        ui->list_Installed->setFilter(text);
        ui->list_Available->setFilter(text);
    });
    ui->lineEdit_Filter->installEventFilter(this);
    for (GameTileList* list : {ui->list_Installed, ui->list_Available})
        connect(list, &GameTileList::countChanged, this, &MainWindow::updateGroups);
    setUpDownloads();
    setupViewState();
    // The player's speed cap holds for every download of the process.
    if (settings)
        BandwidthLimiter::Shared().setRate(quint64(std::max(settings->nMaxSpeed, 0)) * 1024);
}

MainWindow::~MainWindow()
{
    // Nothing here waits for the pool: a build still under way reads the
    // library and the markers through handles of its own, and its result
    // goes nowhere once the window is gone. The program drains the pool
    // at exit (Async::Drain).
    // A transfer still on its way ends here; nothing of it is stored.
    delete libraryFetch;
    libraryFetch = nullptr;
    delete ui;
}

GameTileList* MainWindow::installedList() const
{
    return ui->list_Installed;
}

GameTileList* MainWindow::availableList() const
{
    return ui->list_Available;
}

// Escape in the filter field empties it, showing every game again.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->lineEdit_Filter && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        !ui->lineEdit_Filter->text().isEmpty()) {
        ui->lineEdit_Filter->clear();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void setPortalWindowTitle(QWidget* widget, const char* suffix)
{
    QString title =
        QStringLiteral("K/E/L Vevide v%1.%2").arg(KEL_VERSION_MAJOR).arg(KEL_VERSION_MINOR);
    if (suffix) {
        title += QLatin1Char(' ');
        title += QString::fromLocal8Bit(suffix);
    }
    widget->setWindowTitle(title);
}
