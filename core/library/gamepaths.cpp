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
    return path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
}

} // namespace

bool IsSafeRelativePath(const QString& path)
{
    if (isAbsoluteOrDriveQualified(path) || path.contains(QChar(u'\0')))
        return false;
    return !components(path).contains(QStringLiteral(".."));
}

bool IsSafeFolderName(const QString& name)
{
    if (name.isEmpty() || !IsSafeRelativePath(name))
        return false;
    return !components(name).contains(QStringLiteral("."));
}

bool PassesThroughLink(const QString& path)
{
    QString prefix;
    for (const QString& part : QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
        const QFileInfo entry(prefix);
        if (entry.isSymLink() || entry.isJunction())
            return true;
    }
    return false;
}

bool IsUsable(const GameInfo& game)
{
    return IsSafeFolderName(game.uuid) && IsSafeFolderName(game.nickname);
}

QString RootFolder(const GameInfo& game)
{
    return game.uuid;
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
