#include "download/manifest.h"

#include "base/platform.h"
#include "base/programlog.h"
#include "base/sqlitehandle.h"
#include "download/digest.h"
#include "download/rowdigest.h"
#include "download/sqlvalue.h"
#include "library/gamelibrary.h"
#include "library/gamepaths.h"
#include "library/librarystore.h"
#include "library/requestrules.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>

namespace Manifest {

namespace {

// The editable list is optional: a manifest without a real editable table
// simply has no editable file.
QSet<QString> readEditable(SqliteHandle& manifest, bool* ok)
{
    QSet<QString> editable;
    if (!manifest.hasTable(QStringLiteral("editable")))
        return editable;
    QSqlQuery query(manifest.database());
    query.setForwardOnly(true);
    if (query.exec(QStringLiteral("SELECT filepath FROM editable WHERE platform=%1")
                       .arg(int(CurrentPlatform())))) {
        while (query.next())
            editable.insert(query.value(0).toString());
    }
    // Only a stopped query makes the manifest unreadable; a malformed
    // editable table leaves the set empty, as it always has.
    if (!manifest.succeeded(query) && manifest.overLimit())
        *ok = false;
    return editable;
}

QList<DownloadItem> readFiles(SqliteHandle& manifest, const GameInfo& game, const QString& base,
                              const QSet<QString>& editable, bool signedContent, bool* ok)
{
    QList<DownloadItem> items;
    if (!manifest.hasTable(QStringLiteral("files"))) {
        *ok = false;
        return items;
    }
    // Signed content needs the column; otherwise it is read where the tree
    // has it.
    const bool withSha256 = signedContent || RowDigest::HasColumn(manifest, QStringLiteral("files"),
                                                                  QStringLiteral("sha256"));
    const bool withChunks =
        RowDigest::HasColumn(manifest, QStringLiteral("files"), QStringLiteral("chunks_sha256"));
    // Trees published with compression list each compressed object's frames.
    const bool withFrames =
        RowDigest::HasColumn(manifest, QStringLiteral("files"), QStringLiteral("stored_frames"));
    QSqlQuery query(manifest.database());
    query.setForwardOnly(true);
    QString columns = withSha256 ? QStringLiteral("filepath,crc,size,sha256")
                                 : QStringLiteral("filepath,crc,size,NULL");
    columns += withChunks ? QStringLiteral(",chunks_sha256") : QStringLiteral(",NULL");
    if (withFrames)
        columns += QStringLiteral(",stored_frames");
    if (query.exec(QStringLiteral("SELECT %1 FROM files WHERE platform=%2")
                       .arg(columns)
                       .arg(int(CurrentPlatform())))) {
        while (query.next()) {
            const QString filepath = query.value(0).toString();
            if (filepath.isEmpty() || !GamePaths::IsSafeRelativePath(filepath))
                continue;
            DownloadItem item;
            item.path = GamePaths::GameFileServerPath(game, filepath);
            item.url = RequestRules::JoinUrl(base, item.path);
            item.serverPath = item.path;
            item.localPath = GamePaths::GameFileLocalPath(game, filepath);
            item.crc = query.value(1).toString();
            item.size = ReadUnsigned(query.value(2));
            item.editable = editable.contains(filepath);
            if (withSha256)
                item.sha256 = RowDigest::Read(query.value(3), signedContent);
            // Only a well-formed digest names an index; anything else is
            // treated as no index, and the file is fetched whole.
            if (withChunks) {
                const QString index = query.value(4).toString().toLower();
                static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
                if (hex.match(index).hasMatch())
                    item.chunksSha256 = index;
            }
            // Frames that do not add up to the file are no compressed
            // object: the plain one is asked for.
            if (withFrames && RowDigest::NamesObject(item.sha256) &&
                !CompressedForm::Parse(query.value(5).toString(), item.size, &item.frames))
                item.frames.clear();
            items.append(item);
        }
    }
    // A damaged manifest still yields the rows before the damage, as it
    // always has; only a stopped query makes it unreadable.
    if (!manifest.succeeded(query)) {
        if (manifest.overLimit())
            *ok = false; // reported by the caller
        else
            manifest.report(QStringLiteral("Failed to read game manifest"));
    }
    return items;
}

} // namespace

DownloadItem ManifestItem(const GameInfo& game, const QString& base, const QString& pinnedSha256)
{
    DownloadItem item;
    item.path = GamePaths::ManifestServerPath(game);
    item.url = RequestRules::JoinUrl(base, item.path);
    item.serverPath = item.path;
    item.localPath = GamePaths::ManifestPath(game);
    item.sha256 = pinnedSha256;
    return item;
}

QString PinnedSha256(const GameInfo& game)
{
    QString pin;
    SqliteHandle library(QString::fromLatin1(LibraryStore::LibraryFile),
                         QString::fromLatin1(GameLibrary::LibraryConnection));
    if (library.isOpen() && library.hasTable(QStringLiteral("games"))) {
        QSqlQuery query(library.database());
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT patch_sha256 FROM games WHERE uuid=? LIMIT 1"));
        query.addBindValue(game.uuid);
        if (query.exec() && query.next())
            pin = query.value(0).toString().trimmed().toLower();
        query.finish();
    }
    return pin.isEmpty() ? MissingSha256 : pin;
}

bool MatchesPin(const QString& path, const QString& pinnedSha256)
{
    const QString digest = FileDigest(path, Digest::Algorithm::Sha256);
    return !digest.isEmpty() && digest.compare(pinnedSha256, Qt::CaseInsensitive) == 0;
}

QList<DownloadItem> ReadGameFiles(const GameInfo& game, const QString& base, DownloadMode mode,
                                  const QString& pinnedSha256, bool signedContent, bool* readable)
{
    bool unused = true;
    bool& known = readable ? *readable : unused;
    known = false;
    const QString path = GamePaths::ManifestPath(game);
    // A manifest whose transfer failed may be missing: nothing to read.
    if (!QFileInfo(path).isFile()) {
        if (QFileInfo::exists(path))
            WriteLog(QStringLiteral("Failed to read game manifest %1: it is not a file")
                         .arg(path)
                         .toLocal8Bit()
                         .toStdString());
        return {};
    }
    // Read-only: reading never changes the stored copy.
    SqliteHandle manifest(path, QString::fromLatin1(ConnectionName));
    bool ok = manifest.isOpen();
    const QSet<QString> editable =
        ok && mode == DownloadMode::Patch ? readEditable(manifest, &ok) : QSet<QString>();
    QList<DownloadItem> items;
    // A manifest the signed library does not name is not read at all: its
    // rows would decide which files are fetched and what they must hold.
    if (ok && !pinnedSha256.isEmpty() && !MatchesPin(path, pinnedSha256)) {
        WriteLog(QStringLiteral("Failed to read game manifest %1: it is not the one the signed "
                                "library names")
                     .arg(path)
                     .toLocal8Bit()
                     .toStdString());
        return items;
    }
    if (ok)
        items = readFiles(manifest, game, base, editable, signedContent, &ok);
    // Part of a manifest that costs too much would leave the rest of the
    // game unrepaired without a word: such a manifest is not read at all.
    if (!ok) {
        manifest.report(QStringLiteral("Failed to read game manifest"));
        items.clear();
    }
    known = ok;
    return items;
}

bool CheckFile(const QString& path, QString* reason)
{
    QString why;
    {
        SqliteHandle manifest(path, QStringLiteral("patch.db check"));
        // SQLite opens any file; the first read tells whether it is a
        // database at all.
        QSqlQuery probe(manifest.database());
        if (!manifest.isOpen() || (probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")),
                                   probe.finish(), !manifest.succeeded(probe)))
            why = QStringLiteral("the manifest received is not a database");
        else if (!manifest.hasTable(QStringLiteral("files")))
            why = QStringLiteral("the manifest received has no list of files");
        else {
            QSqlQuery query(manifest.database());
            query.setForwardOnly(true);
            query.exec(QStringLiteral("SELECT filepath,crc,size,platform FROM files LIMIT 1"));
            if (!manifest.succeeded(query))
                why = QStringLiteral("the manifest received cannot be read");
        }
    }
    if (reason && !why.isEmpty())
        *reason = why;
    return why.isEmpty();
}

} // namespace Manifest
