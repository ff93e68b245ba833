/*
 * Collects the client builds under one folder and reports what does not fit. An entry with a
 * problem is noted and skipped while the scan goes on, so one run can report several; the list may
 * therefore be incomplete when problems has grown.
 */
#include "clientscanner.h"

#include "namerules.h"
#include "sourcewalk.h"

#include <QDir>
#include <QFileInfo>

QList<ClientSource> ScanClients(const SourceWalk& walk, const QString& clientsFolder,
                                Problems& problems)
{
    QList<ClientSource> clients;
    const QFileInfo folder(clientsFolder);
    // exists() follows links and is false for a dangling one; the isSymLink test keeps such a link
    // from passing as a missing folder.
    if (!folder.exists() && !folder.isSymLink())
        return clients;
    if (walk.resolve(folder, problems).isEmpty())
        return clients;
    if (!folder.isDir()) {
        problems.append({clientsFolder, QStringLiteral("is not a folder")});
        return clients;
    }

    // Hidden and system entries are listed too, so a stray dotfile is reported and not silently
    // passed over.
    const QFileInfoList entries =
        QDir(clientsFolder)
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name);
    for (const QFileInfo& entry : entries) {
        int platform = 0, major = 0, minor = 0;
        if (!NameRules::ParseClientName(entry.fileName(), &platform, &major, &minor)) {
            problems.append(
                {entry.filePath(), QStringLiteral("is not named client_<platform>_<major>_<minor> "
                                                  "(platform windows, linux or mac; versions as "
                                                  "whole numbers without leading zeros)")});
            continue;
        }
        if (walk.resolve(entry, problems).isEmpty())
            continue;
        if (!entry.isDir()) {
            problems.append({entry.filePath(), QStringLiteral("is not a folder")});
            continue;
        }
        ClientSource client;
        client.name = entry.fileName();
        client.files = walk.files(entry.filePath(), problems);
        clients.append(client);
    }
    return clients;
}
