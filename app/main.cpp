#include "base/async.h"
#include "base/commandline.h"
#include "base/portalsettings.h"
#include "base/programlog.h"
#include "base/settingsfile.h"
#include "base/toolkitmessages.h"
#include "base/toolkitoptions.h"
#include "library/mainwindow.h"

#include <QApplication>
#include <QIcon>

#include <memory>
#include <vector>

int main(int argc, char* argv[])
{
    PortalSettings settings;

    // The toolkit gets only the few options it may have; everything else is
    // the launcher's, so that "-platform windows" is reported as unknown
    // rather than taken as a platform plug-in name.
    const ArgumentSplit split = SplitToolkitOptions(argc, argv);

    if (LoadSettingsFile("kel_portal.ini", settings) != 0)
        return 1;

    std::vector<char*> portalArgv = split.portal;
    const int portalArgc = static_cast<int>(portalArgv.size());
    portalArgv.push_back(nullptr);
    if (portalArgc >= 2 && ParseCommandLine(portalArgc, portalArgv.data(), settings) != 0)
        return 1;

    // Without any usable log file the run goes on unlogged; the set-up has
    // already said so and switched logging off.
    SetupProgramLog(settings.strLogFile);

    // The application object comes only now, so that help and command-line
    // errors need no display.
    DropToolkitNoise();
    std::vector<char*> toolkitArgv = split.toolkit;
    int toolkitArgc = static_cast<int>(toolkitArgv.size());
    toolkitArgv.push_back(nullptr);
    int status = 0;
    {
        QApplication app(toolkitArgc, toolkitArgv.data());
        QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() +
                                         QStringLiteral("/plugins"));
        Q_INIT_RESOURCE(resources);
        app.setWindowIcon(QIcon(QStringLiteral(":/kel_portal.png")));

        auto window = std::make_unique<MainWindow>(&settings);
        window->refreshLibrary();
        setPortalWindowTitle(window.get(), "");
        window->show();
        // Non-zero after an unattended run that could not complete the game
        // or did not find it; a run that ended before the event loop
        // started has left its status already.
        status = RequestedExitStatus();
        if (status == 0)
            status = app.exec();
        // The window goes first (its controller stops the runs, keeping what
        // arrived, and lets go of the games' locks), then the pool's work
        // ends, and only then the application object.
        window.reset();
        Async::Drain();
    }
    return status;
}
