/*
 * Checks names before they become folders, files or parts of a URL, and translates between client
 * folder names and their platform and version. The checks return the reason as a phrase that fits
 * after the name, which lets RelativePathProblem build its message around that of
 * FolderNameProblem.
 */
#include "namerules.h"

#include "base/platform.h"
#include "download/clientitems.h"
#include "library/gamepaths.h"

#include <QRegularExpression>

namespace NameRules {

namespace {

// Characters Windows forbids in file names, plus those that end or escape
// the path part of a URL ("#", "?", "%").
const QString kForbidden = QStringLiteral(":*?\"<>|#%");

} // namespace

QString FolderNameProblem(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("is empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("is \"%1\"").arg(name);
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("contains \"%1\"").arg(c);
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("contains a control character");
        if (kForbidden.contains(c))
            return QStringLiteral("contains \"%1\"").arg(c);
    }
    // The name is known not to be empty here, which front and back require.
    if (name.front().isSpace() || name.back().isSpace())
        return QStringLiteral("begins or ends with a blank");
    // Windows drops trailing dots, so "data." would end up as "data" there.
    if (name.endsWith(QLatin1Char('.')))
        return QStringLiteral("ends with \".\"");
    return QString();
}

QString RelativePathProblem(const QString& path)
{
    if (!GamePaths::IsSafeRelativePath(path))
        return QStringLiteral("leaves its folder (absolute, or with a \"..\" component)");
    // split keeps empty parts, so a doubled or trailing slash that gets this far is refused as a
    // component that "is empty".
    for (const QString& part : path.split(QLatin1Char('/'))) {
        const QString problem = FolderNameProblem(part);
        if (!problem.isEmpty())
            return QStringLiteral("has a component \"%1\" that %2").arg(part, problem);
    }
    return QString();
}

QString ClientName(int platform, int major, int minor)
{
    // The launcher asks for exactly this folder: one definition for both.
    return ClientItems::ClientName(platform, quint64(major), quint64(minor));
}

int PlatformCode(const QString& name)
{
    for (const int code : {int(Platform::Windows), int(Platform::Linux), int(Platform::Mac)}) {
        if (name.compare(QLatin1String(PlatformName(code)), Qt::CaseInsensitive) == 0)
            return code;
    }
    return 0;
}

bool ParseClientName(const QString& name, int* platform, int* major, int* minor)
{
    // At most nine digits keep each version within an int: 999999999 fits, so toInt cannot
    // overflow. "0" matches but "01" does not, which leaves one spelling for each version.
    static const QRegularExpression pattern(
        QStringLiteral("^client_(windows|linux|mac)_(0|[1-9][0-9]{0,8})_(0|[1-9][0-9]{0,8})$"));
    const QRegularExpressionMatch match = pattern.match(name);
    // On a mismatch the three results are left untouched, so callers must check the return value
    // first.
    if (!match.hasMatch())
        return false;
    *platform = PlatformCode(match.captured(1));
    *major = match.captured(2).toInt();
    *minor = match.captured(3).toInt();
    return true;
}

} // namespace NameRules
