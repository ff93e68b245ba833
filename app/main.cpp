#include "app/portalsettings.h"
#include "library/mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    PortalSettings settings;
    int exitCode = 0;
    {
        QApplication app(argc, argv);
        app.setWindowIcon(QIcon(QStringLiteral(":/kel_portal.png")));
        MainWindow window(&settings);
        window.refreshLibrary();
        setPortalWindowTitle(&window, "");
        window.show();
        app.exec();
    }
    return exitCode;
}
