#include "library/gameupdate.h"

#include "base/sqlitehandle.h"
#include "download/digest.h"
#include "library/gamepaths.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

namespace GameUpdate {

QHash<QString, QString> ReadPins(SqliteHandle& library)
{
    QHash<QString, QString> pins;
    if (!library.hasTable(QStringLiteral("games")))
        return pins;
    QSqlQuery query(library.database());
    query.setForwardOnly(true);
    // An older library has no such column: the query fails and nothing is
    // pinned, so no game shows an update.
    if (!query.exec(QStringLiteral("SELECT uuid, patch_sha256 FROM games")))
        return pins;
    while (query.next()) {
        const QString pin = query.value(1).toString().trimmed().toLower();
        if (!pin.isEmpty())
            pins.insert(query.value(0).toString(), pin);
    }
    query.finish();
    return pins;
}

bool Available(const GameInfo& game)
{
    if (!game.installed || game.manifestPin.isEmpty() || !GamePaths::IsUsable(game))
        return false;
    const QString path = GamePaths::ManifestPath(game);
    // Without a stored manifest nothing tells which version is there.
    if (!QFileInfo(path).isFile())
        return false;
    const QString digest = FileDigest(path, Digest::Algorithm::Sha256);
    return !digest.isEmpty() && digest.compare(game.manifestPin, Qt::CaseInsensitive) != 0;
}

} // namespace GameUpdate
