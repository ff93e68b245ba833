#include "library/mainwindow.h"

#include "library/ui_mainwindow.h"

#include <QSqlDatabase>
#include <QVBoxLayout>

MainWindow::MainWindow(PortalSettings* portalSettings, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), libraryFetch(new LibraryFetch(this)),
      settings(portalSettings)
{
    ui->setupUi(this);
    ui->verticalLayout->setEnabled(false);
}

MainWindow::~MainWindow()
{
    // A transfer still on its way ends here; nothing of it is stored.
    delete libraryFetch;
    libraryFetch = nullptr;
    delete ui;
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString& name : names) {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
}

MainWindow* NearestMainWindow(QObject* object)
{
    for (; object; object = object->parent()) {
        if (auto* window = qobject_cast<MainWindow*>(object))
            return window;
    }
    return nullptr;
}

void setPortalWindowTitle(QWidget* widget, const char* suffix)
{
    QString title = QStringLiteral("K/E/L Vevide v%1.%2").arg(1).arg(0);
    if (suffix) {
        title += QLatin1Char(' ');
        title += QString::fromLocal8Bit(suffix);
    }
    widget->setWindowTitle(title);
}
