/*
 * Edits INI text as a list of logical lines instead of a table of values, so a line nobody changes
 * keeps its own wording. The constructor has parse tag each line with its lower-case section and
 * key; value, setValue and remove find their lines by these tags, and text() joins the list again.
 * readValue strips quotes and comments, and setValue picks quotes that readValue can undo. Edits
 * stay in memory until the caller takes text().
 */
#include "base/inieditor.h"

#include "base/inilines.h"

#include <QRegularExpression>

namespace {

QString sectionName(const QString& trimmed)
{
    // Expects a line isSectionLine accepted: the brackets are cut by position, so "[ Net ]" gives
    // "net".
    return trimmed.mid(1, trimmed.size() - 2).trimmed().toLower();
}

bool isSectionLine(const QString& trimmed)
{
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

// The key of a key line, lower case; empty for comments, sections and the
// lines the reader skips.
QString keyName(const QString& trimmed)
{
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) ||
        trimmed.startsWith(QLatin1Char('#')) || isSectionLine(trimmed))
        return QString();
    const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
    // An "=" in first place has no key before it, so "=x" is treated like a line with no "=" at
    // all.
    if (equals <= 0)
        return QString();
    return trimmed.left(equals).trimmed().toLower();
}

bool continues(const QString& physical)
{
    // Blanks after the backslash do not end the continuation, so they are dropped before the test.
    QString end = physical;
    while (!end.isEmpty() && end.back().isSpace())
        end.chop(1);
    return end.endsWith(QLatin1Char('\\'));
}

// The value part of a logical key line, as the reader takes it.
QString readValue(const QString& logical)
{
    // Only the first "=" separates key and value; later ones belong to the value, as in "a = b=c".
    QString value = logical.mid(logical.indexOf(QLatin1Char('=')) + 1).trimmed();
    for (const QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
        if (value.startsWith(quote)) {
            // The text between the quotes is returned as it is, blanks and ";" included, and
            // whatever follows the closing quote is ignored. Without a closing quote the value is
            // read as unquoted, the opening quote being part of it.
            const qsizetype close = value.indexOf(quote, 1);
            if (close > 0)
                return value.mid(1, close - 1);
        }
    }
    const qsizetype cut = value.indexOf(QRegularExpression(QStringLiteral("[;#]")));
    return (cut >= 0 ? value.left(cut) : value).trimmed();
}

} // namespace

IniEditor::IniEditor(const QString& text)
{
    parse(text);
}

void IniEditor::parse(const QString& text)
{
    if (text.contains(QStringLiteral("\r\n")))
        lineEnd = QStringLiteral("\r\n");
    // Empty text counts as ending in a line end, so the first key added to it gets one too.
    endsWithLineEnd = text.isEmpty() || text.endsWith(QLatin1Char('\n'));
    QStringList physical = text.split(lineEnd);
    // Splitting "a\nb\n" leaves an empty piece after the last line end. It is no line of its own;
    // text() puts that line end back.
    if (endsWithLineEnd && !physical.isEmpty())
        physical.removeLast();

    QString section;
    for (qsizetype i = 0; i < physical.size(); ++i) {
        Line line;
        line.text = physical.at(i);
        QString logical = physical.at(i);
        // A line ending in a backslash goes on in the next one: both are
        // one key line, changed or removed together.
        while (continues(logical) && i + 1 < physical.size()) {
            ++i;
            line.text += lineEnd + physical.at(i);
            // The trailing blanks must go first, so that the character chopped is the backslash.
            // Only logical is joined this way; line.text keeps the physical lines as written.
            logical = logical.trimmed();
            logical.chop(1);
            logical += physical.at(i);
        }
        const QString trimmed = logical.trimmed();
        if (isSectionLine(trimmed)) {
            section = sectionName(trimmed);
            line.isSection = true;
        } else {
            line.key = keyName(trimmed);
        }
        // A section line is tagged with its own name, which lets setValue find a section that has
        // no keys yet.
        line.section = section;
        lines.append(line);
    }
}

int IniEditor::lastKeyLine(const QString& section, const QString& key) const
{
    const QString s = section.toLower();
    const QString k = key.toLower();
    // Searched from the end, so the later of two equal keys is found.
    for (int i = int(lines.size()) - 1; i >= 0; --i) {
        if (!lines.at(i).isSection && lines.at(i).section == s && lines.at(i).key == k)
            return i;
    }
    return -1;
}

QString IniEditor::value(const QString& section, const QString& key) const
{
    const int at = lastKeyLine(section, key);
    if (at < 0)
        return QString();
    QString logical = lines.at(at).text;
    // Takes out each backslash with the line break after it, joining the physical lines before the
    // value is read.
    logical.replace(QRegularExpression(QStringLiteral("\\\\\\s*\\r?\\n")), QString());
    const QString value = readValue(logical);
    // A null string means the key is absent, so a key with nothing after its "=" must give an
    // empty string that is not null.
    return value.isNull() ? QStringLiteral("") : value;
}

bool IniEditor::setValue(const QString& section, const QString& key, const QString& value)
{
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        return false;
    QString written = value;
    // These are the values readValue would cut, trim or unquote, and those whose final backslash
    // would pull in the next line. A quote in the middle needs nothing: it's is written bare.
    const bool needsQuotes = value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('#')) ||
                             value != value.trimmed() || value.startsWith(QLatin1Char('"')) ||
                             value.startsWith(QLatin1Char('\'')) ||
                             value.endsWith(QLatin1Char('\\'));
    if (needsQuotes) {
        // There is no escape for a quote inside quotes, so the kind the value lacks is used: a;"b"
        // is written as 'a;"b"'.
        if (!value.contains(QLatin1Char('"')))
            written = QLatin1Char('"') + value + QLatin1Char('"');
        else if (!value.contains(QLatin1Char('\'')))
            written = QLatin1Char('\'') + value + QLatin1Char('\'');
        else
            return false;
    }
    const QString text = key + QStringLiteral(" = ") + written;
    // The limit is in bytes, so the UTF-8 form is measured, not the count of QChars.
    if (std::size_t(text.toUtf8().size()) > kMaxIniLineLength)
        return false;

    Line line;
    line.text = text;
    line.section = section.toLower();
    line.key = key.toLower();
    const int at = lastKeyLine(section, key);
    if (at >= 0) {
        // The line keeps its indentation, the key's spelling and a comment
        // that followed an unquoted value.
        const QString& old = lines.at(at).text;
        const qsizetype equals = old.indexOf(QLatin1Char('='));
        QString rewritten = old.left(equals).trimmed().isEmpty()
                                ? text
                                : old.left(equals).trimmed() + QStringLiteral(" = ") + written;
        qsizetype indent = 0;
        while (indent < old.size() &&
               (old.at(indent) == QLatin1Char(' ') || old.at(indent) == QLatin1Char('\t')))
            ++indent;
        rewritten.prepend(old.left(indent));
        const QString oldValue = old.mid(equals + 1).trimmed();
        // A comment is carried over only from a single-line, unquoted value: in a quoted one the
        // ";" may be part of the value. With 81 as the new value, "  Port = 80 ; web" becomes "
        // Port = 81 ; web".
        if (!old.contains(lineEnd) && !oldValue.startsWith(QLatin1Char('"')) &&
            !oldValue.startsWith(QLatin1Char('\''))) {
            const qsizetype comment =
                old.indexOf(QRegularExpression(QStringLiteral("\\s*[;#]")), equals + 1);
            if (comment >= 0)
                rewritten += old.mid(comment);
        }
        // Measured again, as the kept indentation and comment can make the line longer than the
        // text checked above. The list is still untouched here.
        if (std::size_t(rewritten.toUtf8().size()) > kMaxIniLineLength)
            return false;
        line.text = rewritten;
        lines[at] = line;
        return true;
    }
    // After the last key line of the section (its trailing comments and
    // blank lines stay below the new key), or a new section at the end.
    int after = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).section != line.section)
            continue;
        // The section line counts as well, so a section without keys gets its first key right
        // below its heading.
        if (lines.at(i).isSection || !lines.at(i).key.isEmpty())
            after = i;
    }
    if (after < 0) {
        // A blank line sets the new section apart, unless the text is empty or already ends in
        // one.
        if (!lines.isEmpty() && !lines.last().text.trimmed().isEmpty())
            lines.append(Line{QString(), lines.last().section, QString(), false});
        lines.append(
            Line{QLatin1Char('[') + section + QLatin1Char(']'), line.section, QString(), true});
        lines.append(line);
        return true;
    }
    lines.insert(after + 1, line);
    return true;
}

void IniEditor::remove(const QString& section, const QString& key)
{
    const QString s = section.toLower();
    const QString k = key.toLower();
    // Every duplicate goes, since an earlier one left behind would become the value in effect.
    lines.removeIf(
        [&](const Line& line) { return !line.isSection && line.section == s && line.key == k; });
}

QString IniEditor::text() const
{
    QString out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        out += lines.at(i).text;
        // The last line gets a line end only if the parsed text had one.
        if (i + 1 < lines.size() || endsWithLineEnd)
            out += lineEnd;
    }
    return out;
}
