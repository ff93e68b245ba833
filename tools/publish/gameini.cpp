/*
 * Turns the [game] section of an ini file into a GameIni. A file that is missing, does not parse
 * or lacks the section ends the reading with one problem; after that each bad key adds its own and
 * reading goes on, so one run reports them together. The returned value is filled as far as
 * possible even then, so callers have to look at problems. The parser's message passes through a
 * file-level string, so calls must not overlap between threads.
 */
#include "gameini.h"

#include "namerules.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <iniparser.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

// iniparser reports syntax errors through a printf-style callback; keep the
// last one so the message can name the file and line.
QString lastParserError;

// Longer messages are cut to 511 bytes plus the terminator, and a later message replaces an
// earlier one.
int collectParserError(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lastParserError = QString::fromLocal8Bit(text).trimmed();
    return 0;
}

// Lets a unique_ptr release the dictionary on each way out of ReadGameIni.
struct DictionaryDeleter
{
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};

// iniparser addresses entries as "section:key", such as "game:title". An absent key and an empty
// one both come back as an empty string; has() tells them apart.
QString value(dictionary* ini, const char* key)
{
    const QByteArray full = QByteArray("game:") + key;
    const char* text = iniparser_getstring(ini, full.constData(), nullptr);
    return text ? QString::fromUtf8(text).trimmed() : QString();
}

bool has(dictionary* ini, const char* key)
{
    return iniparser_find_entry(ini, (QByteArray("game:") + key).constData()) != 0;
}

// An absent or empty key leaves *out alone, so the defaults of GameIni stand: version 1.0.
void readVersion(dictionary* ini, const char* key, int* out, const QString& path,
                 Problems& problems)
{
    const QString text = value(ini, key);
    if (text.isEmpty())
        return;
    // Plain decimal: iniparser's own integer reader would take "010" as
    // octal and "x" as 0 without a word.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    // Nine digits at most keep the number within an int, so toInt() below cannot overflow. "010"
    // is accepted and gives 10.
    if (!digits.match(text).hasMatch()) {
        problems.append({path, QStringLiteral("%1 \"%2\" is not a whole number from 0 to 999999999")
                                   .arg(QLatin1String(key), text)});
        return;
    }
    *out = text.toInt();
}

} // namespace

GameIni ReadGameIni(const QString& path, Problems& problems, QStringList& warnings)
{
    GameIni game;
    if (!QFileInfo(path).isFile()) {
        problems.append({path, QStringLiteral("is missing")});
        return game;
    }
    // Cleared so that a failure without a message does not show that of an earlier file.
    lastParserError.clear();
    iniparser_set_error_callback(collectParserError);
    std::unique_ptr<dictionary, DictionaryDeleter> ini(
        iniparser_load(QFile::encodeName(path).constData()));
    // A null callback puts iniparser's default error output back.
    iniparser_set_error_callback(nullptr);
    if (!ini) {
        problems.append({path, QStringLiteral("cannot be read: %1")
                                   .arg(lastParserError.isEmpty() ? QStringLiteral("unknown error")
                                                                  : lastParserError)});
        return game;
    }
    // iniparser stores a section name as an entry of its own, so this finds an empty section too.
    if (iniparser_find_entry(ini.get(), "game") == 0) {
        problems.append({path, QStringLiteral("has no [game] section")});
        return game;
    }

    static const QStringList known = {QStringLiteral("title"),       QStringLiteral("uuid"),
                                      QStringLiteral("description"), QStringLiteral("icon"),
                                      QStringLiteral("major"),       QStringLiteral("minor"),
                                      QStringLiteral("platforms"),   QStringLiteral("editable")};
    const int count = iniparser_getsecnkeys(ini.get(), "game");
    if (count > 0) {
        // The array is ours, but the strings it points to belong to the dictionary and must not be
        // freed or used after it.
        std::unique_ptr<const char*[]> keys(new const char*[count]);
        iniparser_getseckeys(ini.get(), "game", keys.get());
        for (int i = 0; i < count; ++i) {
            // Keys arrive with their section, so "game:title" is cut to "title".
            const QString key = QString::fromUtf8(keys[i]).section(QLatin1Char(':'), 1);
            if (!known.contains(key))
                warnings << QStringLiteral("%1: unknown key \"%2\" in [game]").arg(path, key);
        }
    }

    game.title = value(ini.get(), "title");
    if (game.title.isEmpty())
        problems.append({path, QStringLiteral("has no title")});
    game.uuid = value(ini.get(), "uuid");
    if (game.uuid.isEmpty()) {
        problems.append({path, QStringLiteral("has no uuid")});
    } else {
        // Checked only for a uuid that is present, so an empty one is reported once.
        const QString problem = NameRules::FolderNameProblem(game.uuid);
        if (!problem.isEmpty())
            problems.append({path, QStringLiteral("uuid \"%1\" is not a plain folder name: it %2")
                                       .arg(game.uuid, problem)});
    }
    game.descriptionPath = value(ini.get(), "description");
    game.iconPath = value(ini.get(), "icon");
    readVersion(ini.get(), "major", &game.major, path, problems);
    readVersion(ini.get(), "minor", &game.minor, path, problems);

    // An absent key means all three platforms, while a key that is present but empty is a problem.
    if (!has(ini.get(), "platforms")) {
        game.platforms = {1, 2, 3};
    } else {
        // Commas and white space both separate, so "windows, linux" and "windows linux" read the
        // same.
        static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
        const QStringList names =
            value(ini.get(), "platforms").split(separators, Qt::SkipEmptyParts);
        for (const QString& name : names) {
            const int code = NameRules::PlatformCode(name);
            if (code == 0)
                problems.append({path, QStringLiteral("unknown platform \"%1\" (use windows, "
                                                      "linux or mac)")
                                           .arg(name)});
            else if (!game.platforms.contains(code))
                game.platforms << code;
        }
        // Repeats were dropped above; codes found as 3, 1, 3 end up as 1, 3.
        std::sort(game.platforms.begin(), game.platforms.end());
        // Tests the names, not the codes, so a list of unknown names is not also reported as
        // empty.
        if (names.isEmpty())
            problems.append({path, QStringLiteral("platforms names no platform")});
    }

    for (const QString& pattern :
         value(ini.get(), "editable").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!pattern.trimmed().isEmpty())
            game.editablePatterns << pattern.trimmed();
    }
    return game;
}
