/*
 * Turns one game's folder into a filled GameSource and collects what is wrong with it. ScanGame
 * takes the nickname from the folder, reads game.ini and the files it names, then walks files/ and
 * looks for the reserved names. Most faults are added to problems without stopping, and the count
 * taken at entry tells whether this game added any. A game without faults that brings no marker
 * gets a generated one, and this comes before the editable patterns, which are matched against the
 * complete file list.
 */
#include "gamescanner.h"

#include "filedigest.h"
#include "gameini.h"
#include "markerfile.h"
#include "namerules.h"
#include "sourcewalk.h"

#include "library/gamepaths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Both names are compared with the whole relative path, so "sub/game.kel" is an ordinary file.
const QString kMarker = QStringLiteral("game.kel");
const QString kManifest = QStringLiteral("patch.db");

// The first rule that is broken sets problem and the later ones are skipped, so a nickname is
// reported once at most. Reserved names are compared without regard to case, because "Objects" and
// "objects" are the same folder on some file systems. ScanGame ignores the result and goes by the
// problem count.
bool checkNickname(const QString& nickname, const QString& gameFolder, Problems& problems)
{
    QString problem = NameRules::FolderNameProblem(nickname);
    int platform = 0, major = 0, minor = 0;
    if (problem.isEmpty() &&
        nickname.compare(QLatin1String("library.db"), Qt::CaseInsensitive) == 0)
        problem = QStringLiteral("is the name of the library database");
    if (problem.isEmpty() && nickname.compare(QLatin1String("objects"), Qt::CaseInsensitive) == 0)
        problem = QStringLiteral("is the name of the folder of objects by digest");
    if (problem.isEmpty() && nickname.compare(QLatin1String("next"), Qt::CaseInsensitive) == 0)
        problem = QStringLiteral("is the name of the folder of library successors");
    // Lower-cased first, so that case makes no difference here either; the parsed numbers are not
    // used.
    if (problem.isEmpty() &&
        NameRules::ParseClientName(nickname.toLower(), &platform, &major, &minor))
        problem = QStringLiteral("is the name of a client build folder");
    if (problem.isEmpty())
        return true;
    problems.append({gameFolder, QStringLiteral("nickname \"%1\" is not a plain folder name: it %2")
                                     .arg(nickname, problem)});
    return false;
}

// Reads the description or icon file named in game.ini.
void readNamedFile(const SourceWalk& walk, const QString& gameFolder, const QString& iniPath,
                   const char* key, const QString& relative, QByteArray* data, Problems& problems)
{
    // Both files are optional: without a name, data stays as it was.
    if (relative.isEmpty())
        return;
    // Checked before the path is joined, since "../x" would lead out of gameFolder.
    if (!GamePaths::IsSafeRelativePath(relative)) {
        problems.append({iniPath, QStringLiteral("%1 \"%2\" leaves the game's folder (absolute, or "
                                                 "with a \"..\" component)")
                                      .arg(QLatin1String(key), relative)});
        return;
    }
    walk.readAll(gameFolder + QLatin1Char('/') + relative, data, problems);
}

// Needs a uuid that is not empty; an empty result from ReadUuid stands for a marker that cannot be
// used.
void checkMarker(const SourceFile& marker, const QString& uuid, Problems& problems)
{
    const QString named = MarkerFile::ReadUuid(marker.sourcePath);
    if (named.isEmpty())
        problems.append(
            {marker.sourcePath, QStringLiteral("is not a marker database (a SQLite file "
                                               "with a table settings(uuid))")});
    else if (named.compare(uuid, Qt::CaseInsensitive) != 0)
        problems.append(
            {marker.sourcePath,
             QStringLiteral("names uuid \"%1\", but game.ini says \"%2\"").arg(named, uuid)});
}

bool addGeneratedMarker(const QString& markerFolder, GameSource* game, Problems& problems)
{
    SourceFile marker;
    marker.path = kMarker;
    // Named after the game, so that markers of several games can share markerFolder; in the
    // published tree the path is still game.kel.
    marker.sourcePath = markerFolder + QLatin1Char('/') + game->nickname + QStringLiteral(".kel");
    QString error;
    // The digests are taken from the marker just written, so the order matters; either failure
    // leaves its reason in error.
    if (!MarkerFile::Write(marker.sourcePath, game->uuid, &error) ||
        !FileDigests(marker.sourcePath, &marker.md5, &marker.size, &error, &marker.sha256)) {
        problems.append({marker.sourcePath, QStringLiteral("cannot be generated: %1").arg(error)});
        return false;
    }
    game->files.append(marker);
    // The marker was appended at the end, so the list is put back in path order.
    std::sort(game->files.begin(), game->files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return true;
}

void matchEditable(const QStringList& patterns, const QString& iniPath, GameSource* game,
                   Problems& problems, QStringList& warnings)
{
    for (const QString& pattern : patterns) {
        if (!GamePaths::IsSafeRelativePath(pattern)) {
            problems.append({iniPath, QStringLiteral("editable pattern \"%1\" leaves files/ "
                                                     "(absolute, or with a \"..\" component)")
                                          .arg(pattern)});
            continue;
        }
        // Path globbing: "*" and "?" never match "/".
        const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
        bool matched = false;
        for (const SourceFile& file : game->files) {
            if (glob.match(file.path).hasMatch()) {
                // Set even when an earlier pattern has already listed the file, so that
                // overlapping patterns cause no warning, while the file is listed once.
                matched = true;
                if (!game->editable.contains(file.path))
                    game->editable << file.path;
            }
        }
        if (!matched)
            warnings << QStringLiteral("%1: editable pattern \"%2\" matches no file")
                            .arg(iniPath, pattern);
    }
    // Sorted so that the result does not depend on the order of the patterns.
    game->editable.sort();
}

} // namespace

bool ScanGame(const SourceWalk& walk, const QString& gameFolder, const QString& markerFolder,
              GameSource* game, Problems& problems, QStringList& warnings)
{
    // The list may already hold problems from elsewhere, so only growth counts: with 2 at entry
    // and 2 at the end, this game passes.
    const qsizetype before = problems.size();
    game->nickname = QFileInfo(gameFolder).fileName();
    game->iniPath = gameFolder + QStringLiteral("/game.ini");
    checkNickname(game->nickname, gameFolder, problems);

    const GameIni ini = ReadGameIni(game->iniPath, problems, warnings);
    game->title = ini.title;
    game->uuid = ini.uuid;
    game->major = ini.major;
    game->minor = ini.minor;
    game->platforms = ini.platforms;
    readNamedFile(walk, gameFolder, game->iniPath, "description", ini.descriptionPath,
                  &game->description, problems);
    readNamedFile(walk, gameFolder, game->iniPath, "icon", ini.iconPath, &game->icon, problems);

    const QString filesFolder = gameFolder + QStringLiteral("/files");
    // Ends here because there is nothing to walk; the problems found so far are kept.
    if (!QFileInfo(filesFolder).isDir()) {
        problems.append({filesFolder, QStringLiteral("is missing (the game's files go there)")});
        return false;
    }
    game->files = walk.files(filesFolder, problems);

    bool hasMarker = false;
    for (const SourceFile& file : std::as_const(game->files)) {
        if (file.path == kManifest)
            problems.append({file.sourcePath, QStringLiteral("has the name of the manifest, which "
                                                             "kel_publish writes itself")});
        if (file.path == kMarker) {
            hasMarker = true;
            // Without a uuid in game.ini there is nothing to compare, and its absence has already
            // been reported.
            if (!ini.uuid.isEmpty())
                checkMarker(file, ini.uuid, problems);
        }
    }
    // The generated marker takes its file name from the nickname and its content from the uuid, so
    // both must have passed their checks.
    if (problems.size() > before)
        return false;
    if (!hasMarker && !addGeneratedMarker(markerFolder, game, problems))
        return false;
    // Runs after the marker is added, so a pattern such as "*" matches game.kel as well. A pattern
    // that leaves files/ still makes the scan fail through the count below.
    matchEditable(ini.editablePatterns, game->iniPath, game, problems, warnings);
    return problems.size() == before;
}
