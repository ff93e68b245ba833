#pragma once

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

// Deterministic damage for test inputs. Every function draws only from the
// generator it is handed, so a fixed seed replays the same inputs run after
// run, and a failure names the case that can be rebuilt from it.
namespace Mutate {

// One byte-level change of data, picked at random: a few flipped bits, a
// truncation, bytes set to edge values, a block zeroed, a block copied over
// another place, or garbage appended. When data is an SQLite file, some
// changes aim at its header and first page, where the schema lives. how
// receives a short description of what was done.
QByteArray Bytes(const QByteArray& data, QRandomGenerator& rng, QString* how = nullptr);

// Applies between 1 and maxRounds changes of Bytes in a row.
QByteArray Damage(const QByteArray& data, QRandomGenerator& rng, int maxRounds,
                  QString* how = nullptr);

// An SQL literal of a random storage class with content a reader should
// survive: NULL, integers at the edges, reals beyond the integer range,
// empty, huge, NUL-carrying or badly encoded text, blobs, image headers
// claiming huge sizes, and path-like text that leaves a folder.
QString SqlLiteral(QRandomGenerator& rng);

// A column of a generated table: its name and literals a well-formed file
// would hold there, so generated rows often look real enough to reach the
// deeper steps of the reader.
struct Column
{
    QString name;
    QStringList plausible;
};

// Statements that create `table` and fill it with up to maxRows rows.
// Sometimes a column is dropped, renamed or added, the declared types are
// shuffled, or the table becomes a view; values are plausible or hostile
// literals at random.
QStringList RandomTable(const QString& table, const QList<Column>& columns, int maxRows,
                        QRandomGenerator& rng);

// SQL text of a string literal (quotes doubled).
QString Quote(const QString& text);

} // namespace Mutate
