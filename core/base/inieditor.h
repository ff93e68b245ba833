#pragma once

#include <QList>
#include <QString>

// Changes keys of an INI text the way a person would with an editor: only
// the lines of the keys it sets or removes change; every other line,
// comments, blank lines and keys it does not know included, stays as it
// was. Section and key names match without regard to case, as the reader
// takes them, and of a key written twice the later line is the one that
// counts and the one that changes.
class IniEditor
{
public:
    explicit IniEditor(const QString& text = QString());

    // The value of key in section as the reader takes it (quotes removed,
    // an unquoted value cut before ";" or "#"), or a null string when the
    // key is absent.
    QString value(const QString& section, const QString& key) const;

    // Sets key in section: its last line is rewritten in place; a key the
    // section lacks is added after the section's last key line; a section
    // the text lacks is added at its end. A value the reader would cut
    // (holding ";" or "#", or blanks at either end) is written in quotes.
    // False, and nothing changed, for a value no line can hold for the
    // reader: line breaks, both kinds of quote when quotes are needed, or
    // a line longer than the reader keeps.
    bool setValue(const QString& section, const QString& key, const QString& value);

    // Removes every line of key in section.
    void remove(const QString& section, const QString& key);

    QString text() const;

private:
    struct Line
    {
        QString text;    // the physical lines, joined by the file's line end
        QString section; // lower-case section it stands in ("" before any)
        QString key;     // lower-case key name, or empty for other lines
        bool isSection = false;
    };
    void parse(const QString& text);
    int lastKeyLine(const QString& section, const QString& key) const;

    QList<Line> lines;
    QString lineEnd = QStringLiteral("\n");
    bool endsWithLineEnd = true;
};
