/*
 * Scans a content folder into one PublishSource: first the games, then the client builds, then the
 * check that needs both lists. One SourceWalk serves the whole scan, so games and clients are held
 * to the same root and the same digest record. Faults are appended to problems and the scan goes
 * on, so one run can report many of them; only a source that is not a folder ends it at once. A
 * missing client build is a warning, not a problem.
 */
#include "sourcescanner.h"

#include "clientscanner.h"
#include "gamescanner.h"
#include "namerules.h"
#include "sourcewalk.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMap>

#include <algorithm>

namespace {

// The first game with a uuid keeps it, and each later one is reported against it: after "AB-1", a
// game with "ab-1" gives the same key, and its problem names the first game's game.ini.
void checkUniqueUuids(const QList<GameSource>& games, Problems& problems)
{
    // Letter case is ignored: the launcher matches uuids that way, and on
    // some systems the two game folders would be one.
    QHash<QString, QString> seen; // lower-case uuid -> game.ini
    for (const GameSource& game : games) {
        const QString key = game.uuid.toLower();
        if (seen.contains(key))
            problems.append(
                {game.iniPath,
                 QStringLiteral("uuid \"%1\" is also used by %2").arg(game.uuid, seen.value(key))});
        else
            seen.insert(key, game.iniPath);
    }
}

void warnMissingClients(const PublishSource& source, QStringList& warnings)
{
    // One warning per missing build, naming the games that need it.
    QMap<QString, QStringList> missing;
    for (const GameSource& game : source.games) {
        for (const int platform : game.platforms) {
            const QString name = NameRules::ClientName(platform, game.major, game.minor);
            const bool found =
                std::any_of(source.clients.begin(), source.clients.end(),
                            [&name](const ClientSource& c) { return c.name == name; });
            if (!found)
                missing[name] << game.nickname;
        }
    }
    // The map is ordered by build name, so the warnings are too, whatever the order of the games.
    for (auto it = missing.cbegin(); it != missing.cend(); ++it)
        warnings << QStringLiteral("no client build clients/%1 is published; games needing it: %2")
                        .arg(it.key(), it.value().join(QStringLiteral(", ")));
}

} // namespace

PublishSource ScanSource(const QString& source, const QString& markerFolder, Problems& problems,
                         QStringList& warnings, DigestRecord* record, bool deferDigests)
{
    PublishSource result;
    if (!QFileInfo(source).isDir()) {
        problems.append({source, QStringLiteral("is not a folder")});
        return result;
    }
    // Built only after the folder check: the walk takes the canonical path of source as its root,
    // and that path is empty for a folder that does not exist.
    const SourceWalk walk(source, record, deferDigests);
    const QString gamesFolder = source + QStringLiteral("/games");
    const QFileInfo games(gamesFolder);
    if (!games.isDir()) {
        problems.append({gamesFolder, QStringLiteral("is missing (each game is a folder in it)")});
    } else if (!walk.resolve(games, problems).isEmpty()) {
        // Hidden and system entries are listed too, so that a stray file or a broken link is
        // reported instead of passed over.
        const QFileInfoList entries = QDir(gamesFolder)
                                          .entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                             QDir::System | QDir::NoDotAndDotDot,
                                                         QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (walk.resolve(entry, problems).isEmpty())
                continue;
            if (!entry.isDir()) {
                problems.append({entry.filePath(), QStringLiteral("is not a game folder")});
                continue;
            }
            GameSource game;
            // A game for which ScanGame returns false is still kept once its uuid is known, so the
            // uuid and client checks below cover it as well.
            if (ScanGame(walk, entry.filePath(), markerFolder, &game, problems, warnings) ||
                !game.uuid.isEmpty())
                result.games.append(game);
        }
    }
    checkUniqueUuids(result.games, problems);
    // Runs even when the games folder is missing. It must come before warnMissingClients, which
    // would otherwise find no build at all.
    result.clients = ScanClients(walk, source + QStringLiteral("/clients"), problems);
    warnMissingClients(result, warnings);
    return result;
}
