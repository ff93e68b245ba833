/*
 * Builds the download list of a game's engine client from two library queries. The game's row
 * gives a version, the version and the running platform give a client name, and that name selects
 * the rows that become items. Each row's path is split at the client name: the full path says
 * where to fetch, the rest where to put the file.
 */
#include "download/clientitems.h"

#include "base/platform.h"
#include "base/sqlitehandle.h"
#include "download/rowdigest.h"
#include "download/sqlvalue.h"
#include "library/gamelibrary.h"
#include "library/gamepaths.h"
#include "library/librarystore.h"
#include "library/requestrules.h"

#include <QFileInfo>
#include <QSqlQuery>

namespace ClientItems {

QString ClientName(int platform, quint64 major, quint64 minor)
{
    return GamePaths::ClientName(platform, major, minor);
}

// For a filepath "x/c_1_2/bin/f" and the name "c_1_2" this gives "bin/f". A path that ends with
// the name gives an empty string, which MakeItem refuses like a path without the name.
QString InnerPath(const QString& filepath, const QString& clientName)
{
    const qsizetype at = clientName.isEmpty() ? -1 : filepath.indexOf(clientName);
    if (at < 0)
        return QString();
    return filepath.mid(at + clientName.size() + 1);
}

// On false the item is left untouched. The SHA-256 is not set here, since only the caller knows
// whether its query read that column.
bool MakeItem(const GameInfo& game, const QString& base, const QString& clientName,
              const QString& filepath, const QString& crc, quint64 size, DownloadItem* item)
{
    const QString inner = InnerPath(filepath, clientName);
    if (inner.isEmpty() || !GamePaths::IsSafeRelativePath(inner))
        return false;
    item->path = inner;
    item->url = RequestRules::JoinUrl(base, filepath);
    item->serverPath = filepath;
    item->localPath = GamePaths::ClientFileLocalPath(game, inner);
    item->crc = crc;
    item->size = size;
    item->editable = false;
    return true;
}

QList<DownloadItem> ReadClientItems(const GameInfo& game, const QString& base, bool signedContent)
{
    QList<DownloadItem> items;
    const QString libraryPath = QString::fromLatin1(LibraryStore::LibraryFile);
    if (!QFileInfo::exists(libraryPath))
        return items;
    SqliteHandle library(libraryPath, QString::fromLatin1(GameLibrary::LibraryConnection));
    if (!library.hasTable(QStringLiteral("games")) ||
        !library.hasTable(QStringLiteral("clients"))) {
        library.report(QStringLiteral("Failed to read client files"));
        return items;
    }

    QSqlQuery versions(library.database());
    versions.setForwardOnly(true);
    versions.prepare(QStringLiteral(
        "SELECT kel_major_version,kel_minor_version FROM games WHERE uuid=? LIMIT 1"));
    versions.addBindValue(game.uuid);
    // No row and a failed query both leave found false; the check below tells them apart, so that
    // only the failure is logged.
    const bool found = versions.exec() && versions.next();
    if (!library.succeeded(versions))
        library.report(QStringLiteral("Failed to read client files"));
    if (!found)
        return items;
    const QString clientName = ClientName(int(CurrentPlatform()), ReadUnsigned(versions.value(0)),
                                          ReadUnsigned(versions.value(1)));
    // Ends the first statement before the next query runs on the same connection. Its values are
    // gone after this, so clientName has to be built first.
    versions.finish();

    // Signed content needs the column; otherwise it is read where the
    // library has it.
    const bool withSha256 =
        signedContent ||
        RowDigest::HasColumn(library, QStringLiteral("clients"), QStringLiteral("sha256"));
    QSqlQuery files(library.database());
    files.setForwardOnly(true);
    // With signedContent and no sha256 column this statement cannot be prepared, so exec fails and
    // no item is made: unsigned rows do not slip through as signed ones.
    files.prepare(withSha256
                      ? QStringLiteral("SELECT filepath,crc,size,sha256 FROM clients WHERE name=?")
                      : QStringLiteral("SELECT filepath,crc,size FROM clients WHERE name=?"));
    files.addBindValue(clientName);
    if (files.exec()) {
        while (files.next()) {
            DownloadItem item;
            // A row that MakeItem refuses is skipped without a log entry, and the remaining rows
            // are still read.
            if (MakeItem(game, base, clientName, files.value(0).toString(),
                         files.value(1).toString(), ReadUnsigned(files.value(2)), &item)) {
                // The shorter query has three columns, so value 3 exists only in this case.
                if (withSha256)
                    item.sha256 = RowDigest::Read(files.value(3), signedContent);
                items.append(item);
            }
        }
    }
    // A list cut short by the step limit would install half a client.
    if (!library.succeeded(files)) {
        library.report(QStringLiteral("Failed to read client files"));
        if (library.overLimit())
            items.clear();
    }
    return items;
}

} // namespace ClientItems
