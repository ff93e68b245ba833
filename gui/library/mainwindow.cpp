#include "library/mainwindow.h"

#include "library/ui_mainwindow.h"

#include <QVBoxLayout>

MainWindow::MainWindow(PortalSettings* portalSettings, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), replyBuffer(new QByteArray), reply(nullptr),
      settings(portalSettings)
{
    ui->setupUi(this);
    ui->verticalLayout->setEnabled(false);
}

MainWindow::~MainWindow()
{
    delete replyBuffer;
    if (reply) {
        delete reply;
        reply = nullptr;
    }
    delete ui;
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
