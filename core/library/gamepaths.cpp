/*
 * Joins a game's uuid, nickname and file names into paths and decides which names and paths may be
 * used. The path builders are plain string joins that check nothing, so they rely on names that
 * pass IsUsable and file paths that pass IsSafeRelativePath. The link checks do look at the disk:
 * both PassesThroughLink overloads only choose how much of the path is followed, and LinkOnTheWay
 * walks the rest.
 */
#include "library/gamepaths.h"

#include "base/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace GamePaths {

namespace {

QStringList components(const QString& path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators);
}

bool isAbsoluteOrDriveQualified(const QString& path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')))
        return true;
    // "C:saves" has no slash, yet Windows resolves it against drive C, so the colon alone is
    // enough to refuse it.
    return path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
}

} // namespace

bool IsSafeRelativePath(const QString& path)
{
    if (isAbsoluteOrDriveQualified(path) || path.contains(QChar(u'\0')))
        return false;
    // Whole components are compared: "a..b" passes, while "a/../b" is refused although it would
    // stay inside. An empty path passes too, which is why IsSafeFolderName tests for that itself.
    return !components(path).contains(QStringLiteral(".."));
}

bool IsSafeFolderName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        !IsSafeRelativePath(name))
        return false;
    for (const QChar c : name) {
        // IsSafeRelativePath accepts "nest/alpha", so separators have to be refused here.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString LinkOnTheWay(const QString& path, const QString& followed)
{
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype followedParts =
        QDir::cleanPath(followed).split(QLatin1Char('/'), Qt::SkipEmptyParts).size();
    QString prefix;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        prefix = prefix.isEmpty() ? parts.at(i) : prefix + QLatin1Char('/') + parts.at(i);
        // Only the length of followed counts, so it must really be a prefix of path. With "u/n"
        // followed, "u/n/data/a.pak" has "u/n/data" and then the file itself tested.
        if (i < followedParts)
            continue;
        // A component that does not exist yet is neither kind of link, so a path still to be
        // created passes.
        const QFileInfo entry(prefix);
        if (entry.isSymLink() || entry.isJunction())
            return QStringLiteral("%1 is a link that no file of the game created, and the "
                                  "game's files are never written through such a link")
                .arg(prefix);
    }
    return QString();
}

bool PassesThroughLink(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    return !LinkOnTheWay(clean, clean.section(QLatin1Char('/'), 0, 0)).isEmpty();
}

bool PassesThroughLink(const GameInfo& game, const QString& path, QString* reason)
{
    const QString clean = QDir::cleanPath(path);
    const QString gameFolder = QDir::cleanPath(GameFolder(game));
    // The added slash keeps "u/name2" from passing as inside "u/name"; it falls back to following
    // "u" alone.
    const QString followed = clean == gameFolder || clean.startsWith(gameFolder + QLatin1Char('/'))
                                 ? gameFolder
                                 : clean.section(QLatin1Char('/'), 0, 0);
    const QString why = LinkOnTheWay(clean, followed);
    if (reason)
        *reason = why;
    return !why.isEmpty();
}

bool IsUsable(const GameInfo& game)
{
    return IsSafeFolderName(game.uuid) && IsSafeFolderName(game.nickname);
}

QString RootFolder(const GameInfo& game)
{
    return game.uuid;
}

QString LockPath(const GameInfo& game)
{
    return game.uuid + QStringLiteral(".kellock");
}

QString GameFolder(const GameInfo& game)
{
    return game.uuid + QLatin1Char('/') + game.nickname;
}

QString ManifestPath(const GameInfo& game)
{
    return GameFolder(game) + QStringLiteral("/patch.db");
}

QString MarkerPath(const GameInfo& game)
{
    return GameFolder(game) + QStringLiteral("/game.kel");
}

QString ScriptsFolder(const GameInfo& game)
{
    return GameFolder(game) + QStringLiteral("/scripts");
}

QString ClientProgram(const GameInfo& game)
{
    return game.uuid + QLatin1Char('/') + ClientProgramName();
}

QString ManifestServerPath(const GameInfo& game)
{
    return game.nickname + QStringLiteral("/patch.db");
}

QString GameFileServerPath(const GameInfo& game, const QString& filepath)
{
    return game.nickname + QLatin1Char('/') + filepath;
}

QString GameFileLocalPath(const GameInfo& game, const QString& filepath)
{
    return game.uuid + QLatin1Char('/') + GameFileServerPath(game, filepath);
}

QString ClientFileLocalPath(const GameInfo& game, const QString& innerPath)
{
    return game.uuid + QLatin1Char('/') + innerPath;
}

} // namespace GamePaths

QString GamePaths::IncompletePath(const GameInfo& game)
{
    return RootFolder(game) + QStringLiteral("/kel_run.incomplete");
}

bool GamePaths::IsIncomplete(const GameInfo& game)
{
    // An unsafe name ends the test before the disk is touched, so false does not prove that the
    // game is whole.
    return IsUsable(game) && QFileInfo::exists(IncompletePath(game));
}

QString GamePaths::ObjectServerPath(const QString& sha256)
{
    const QString name = sha256.toLower();
    // Lower-casing first gives one path per hash: "AB12..." becomes "objects/ab/ab12...".
    return QStringLiteral("objects/") + name.left(2) + QLatin1Char('/') + name;
}
