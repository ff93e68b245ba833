#include "actions/clientlauncher.h"

#include "library/gamepaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

bool StartGameClient(const GameInfo& game)
{
    // Absolute paths: the child changes into its working directory before
    // the program is looked up, so a relative program path would be taken
    // from inside the game folder.
    const QDir current = QDir::current();
    const QString program = current.absoluteFilePath(GamePaths::ClientProgram(game));
    const QString workingDirectory = current.absoluteFilePath(GamePaths::RootFolder(game));
#if defined(Q_OS_UNIX)
    // Files fetched over HTTP are stored without the execute bit.
    const QFileDevice::Permissions permissions = QFile::permissions(program);
    if (permissions && !(permissions & QFileDevice::ExeOwner))
        QFile::setPermissions(program, permissions | QFileDevice::ExeOwner);
#endif
    return QProcess::startDetached(program, QStringList(), workingDirectory);
}

void LaunchGameClient(const GameInfo& game)
{
    if (StartGameClient(game))
        QCoreApplication::quit();
}
