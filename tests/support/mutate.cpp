/*
 * Makes hostile input in two forms: damaged byte arrays, and SQL text for tables whose shape or
 * contents are wrong. Damage feeds a byte array through Bytes several times, and data that looks
 * like an SQLite database gets extra kinds of damage aimed at its header and first page.
 * RandomTable returns statements to be run in order, filling them with the caller's plausible
 * values or with nasty ones from SqlLiteral. Every random choice is drawn from the caller's
 * generator, so the same seed and input repeat the same result, and adding or reordering a draw
 * changes what a seed produces.
 */
#include "support/mutate.h"

#include <algorithm>

namespace Mutate {

namespace {

// Returns 0 to count - 1, and 0 without drawing when count is zero or negative. Callers write 1 +
// Pick(rng, n) for a number from 1 to n.
int Pick(QRandomGenerator& rng, int count)
{
    return count <= 0 ? 0 : int(rng.bounded(quint32(count)));
}

qsizetype Position(QRandomGenerator& rng, qsizetype size)
{
    return size <= 0 ? 0 : qsizetype(rng.bounded(quint32(size)));
}

const char kSqliteMagic[] = "SQLite format 3";

bool IsSqlite(const QByteArray& data)
{
    // The sizeof counts the terminating NUL, so 16 bytes are compared, as the format has the NUL
    // in its magic. The size check lets the callers read and write the header's bytes 16 to 99
    // without checking again.
    return data.size() >= 100 && data.startsWith(QByteArray(kSqliteMagic, sizeof kSqliteMagic));
}

// The page size field of an SQLite header (1 stands for 65536).
qsizetype PageSize(const QByteArray& data)
{
    // The field is big-endian: bytes 0x10 0x00 give 4096. The quint8 casts keep bytes from 0x80 up
    // from being sign-extended where char is signed.
    const int value = (quint8(data.at(16)) << 8) | quint8(data.at(17));
    return value == 1 ? 65536 : value;
}

const quint8 kEdgeBytes[] = {0x00, 0xff, 0x7f, 0x80, 0x01, 0xfe, 0x40};

QByteArray RandomBytes(QRandomGenerator& rng, int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(rng.bounded(256u));
    return bytes;
}

QString HexBlob(const QByteArray& bytes)
{
    // Two hex digits for each byte, so 00 ff becomes x'00ff' and an empty array the valid empty
    // blob x''.
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(bytes.toHex()));
}

// Image headers that claim sizes far beyond any icon.
QByteArray HugeImageHeader(QRandomGenerator& rng)
{
    switch (Pick(rng, 3)) {
    case 0: // PNG, 2^31-1 pixels square
        return QByteArray::fromHex("89504e470d0a1a0a0000000d494844527fffffff7fffffff0806000000") +
               RandomBytes(rng, 4 + Pick(rng, 32));
    case 1: // GIF, 65535 by 65535
        return QByteArray::fromHex("474946383961ffffffff") + RandomBytes(rng, Pick(rng, 32));
    default: // BMP, header sizes and dimensions out of range
        return QByteArray::fromHex("424dffffffff000000003600000028000000ffffff7fffffff7f01002000") +
               RandomBytes(rng, Pick(rng, 32));
    }
}

} // namespace

QByteArray Bytes(const QByteArray& data, QRandomGenerator& rng, QString* how)
{
    QByteArray out = data;
    QString done;
    // Empty data can only grow, since the other kinds need a byte to work on. Kinds 7 and 8 touch
    // the SQLite header and first page, so they are in the draw only when IsSqlite holds.
    const int kind = out.isEmpty() ? 5 : Pick(rng, IsSqlite(out) ? 9 : 7);
    switch (kind) {
    case 0: {
        const int flips = 1 + Pick(rng, 8);
        for (int i = 0; i < flips; ++i) {
            const qsizetype at = Position(rng, out.size());
            out[at] = char(out.at(at) ^ (1 << Pick(rng, 8)));
        }
        done = QStringLiteral("%1 bit flips").arg(flips);
        break;
    }
    case 1: {
        // The new length is always below the old one and may be 0, which leaves an empty array.
        const qsizetype length = Position(rng, out.size());
        out.truncate(length);
        done = QStringLiteral("truncated to %1").arg(length);
        break;
    }
    case 2: {
        const int count = 1 + Pick(rng, 4);
        for (int i = 0; i < count; ++i)
            out[Position(rng, out.size())] = char(kEdgeBytes[Pick(rng, sizeof kEdgeBytes)]);
        done = QStringLiteral("%1 edge bytes").arg(count);
        break;
    }
    case 3: {
        const qsizetype at = Position(rng, out.size());
        // Cut off at the end of the data: with 100 bytes and at = 90, at most 10 are zeroed. As at
        // is below the size, at least one byte is.
        const qsizetype length = std::min<qsizetype>(1 + Pick(rng, 512), out.size() - at);
        std::fill(out.begin() + at, out.begin() + at + length, '\0');
        done = QStringLiteral("zeroed %1 at %2").arg(length).arg(at);
        break;
    }
    case 4: {
        const qsizetype from = Position(rng, out.size());
        const qsizetype to = Position(rng, out.size());
        // Both the source and the target range must stay inside the data, so the size never
        // changes: from = 90 and to = 40 in 100 bytes allow at most 10.
        const qsizetype length = std::min<qsizetype>(
            {qsizetype(1 + Pick(rng, 256)), out.size() - from, out.size() - to});
        // A separate copy is taken because the two ranges may overlap, and writing could otherwise
        // change source bytes not yet read.
        const QByteArray block = out.mid(from, length);
        std::copy(block.begin(), block.end(), out.begin() + to);
        done = QStringLiteral("copied %1 from %2 to %3").arg(length).arg(from).arg(to);
        break;
    }
    case 5: {
        const int count = 1 + Pick(rng, 1024);
        out.append(RandomBytes(rng, count));
        done = QStringLiteral("appended %1").arg(count);
        break;
    }
    case 6: {
        const qsizetype at = Position(rng, out.size());
        const int count = 1 + Pick(rng, 64);
        out.insert(at, RandomBytes(rng, count));
        done = QStringLiteral("inserted %1 at %2").arg(count).arg(at);
        break;
    }
    case 7: {
        // The header fields after the magic text: page size, versions,
        // reserved space, counters, page count, schema cookie and format,
        // text encoding.
        const qsizetype at = 16 + Position(rng, 84);
        out[at] =
            Pick(rng, 2) ? char(kEdgeBytes[Pick(rng, sizeof kEdgeBytes)]) : char(rng.bounded(256u));
        done = QStringLiteral("header byte %1").arg(at);
        break;
    }
    default: {
        // The first page holds the schema table: its damage changes what
        // the tables are.
        const qsizetype end = std::min(out.size(), std::max<qsizetype>(PageSize(out), 512));
        const int count = 1 + Pick(rng, 6);
        for (int i = 0; i < count; ++i) {
            const qsizetype at = 100 + Position(rng, end - 100);
            out[at] = char(out.at(at) ^ (1 << Pick(rng, 8)));
        }
        done = QStringLiteral("%1 flips in page 1").arg(count);
        break;
    }
    }
    if (how)
        *how = done;
    return out;
}

// Applies 1 to maxRounds mutations, and still one when maxRounds is zero or less. how, if given,
// receives the steps in the order they were made.
QByteArray Damage(const QByteArray& data, QRandomGenerator& rng, int maxRounds, QString* how)
{
    QByteArray out = data;
    QStringList steps;
    const int rounds = 1 + Pick(rng, maxRounds);
    for (int i = 0; i < rounds; ++i) {
        QString step;
        // Each round works on the previous result, and Bytes looks at it afresh: after a cut to
        // nothing the next step appends, and once the magic is broken the SQLite kinds are no
        // longer drawn.
        out = Bytes(out, rng, &step);
        steps << step;
    }
    if (how)
        *how = steps.join(QStringLiteral(", "));
    return out;
}

// Returns an SQL expression, not always a plain literal, to be placed in a statement unquoted.
QString SqlLiteral(QRandomGenerator& rng)
{
    static const char* const fixed[] = {
        "NULL",
        "0",
        "-1",
        "1",
        "2147483648",
        "4294967296",
        "9223372036854775807",
        "-9223372036854775808",
        "18446744073709551615", // stored as a real
        "1e308",
        "-1e308",
        "9e999", // infinity
        "-9e999",
        "0.5",
        "-0.0",
        "''",
        "'.'",
        "'..'",
        "'../..'",
        "'../../../outside'",
        "'/abs/outside'",
        "'..\\..\\outside'",
        "'C:\\outside'",
        "'a/../../b'",
        "'%1%2%n'",
        "'a'||char(0)||'/../../b'",
        "char(1,9,10,13,27,127)",
        "char(55296)",               // a lone surrogate
        "CAST(x'ff80c0fe' AS TEXT)", // not UTF-8
        "CAST(x'00414243' AS TEXT)", // starts with NUL
        "'Ünïcödé ゲーム'",
        "replace(hex(zeroblob(600)),'00','ab')",   // 1200 characters
        "replace(hex(zeroblob(40000)),'00','zz')", // 80000 characters
        "zeroblob(0)",
        "zeroblob(70000)",
        "x'00'",
    };
    const int count = int(sizeof fixed / sizeof fixed[0]);
    // The two extra choices past the table stand for a random blob of 0 to 64 bytes and an image
    // header blob, each as likely as any one fixed entry.
    const int choice = Pick(rng, count + 2);
    if (choice < count)
        return QString::fromUtf8(fixed[choice]);
    if (choice == count)
        return HexBlob(RandomBytes(rng, Pick(rng, 65)));
    return HexBlob(HugeImageHeader(rng));
}

// Returns a CREATE statement followed by any INSERTs. Of 12 shapes, one replaces the table with
// another name, one makes a view and the other ten make a table. The table and column names go in
// unquoted, so they must be plain identifiers.
QStringList RandomTable(const QString& table, const QList<Column>& columns, int maxRows,
                        QRandomGenerator& rng)
{
    static const char* const types[] = {"", "TEXT", "INTEGER", "BLOB", "REAL", "NUMERIC", "ANY"};
    const int shape = Pick(rng, 12);
    if (shape == 0) // the table is missing; something else is there
        return {QStringLiteral("CREATE TABLE not_%1 (x)").arg(table),
                QStringLiteral("INSERT INTO not_%1 VALUES (1)").arg(table)};

    struct Out
    {
        QString name;
        // Points into the caller's columns, which outlive this list; null for the added column,
        // which has no plausible values.
        const Column* source;
    };
    QList<Out> out;
    for (const Column& column : columns) {
        const int fate = Pick(rng, 100);
        if (fate < 6)
            continue; // dropped
        // Fates 0 to 5 drop the column, 6 to 9 rename it and the rest keep it. A renamed column
        // keeps its source, so it can still get plausible values.
        out.append({fate < 10 ? column.name + QStringLiteral("_x") : column.name, &column});
    }
    // A table needs at least one column, so one is added when all were dropped, and otherwise one
    // time in eight.
    if (out.isEmpty() || Pick(rng, 8) == 0)
        out.append({QStringLiteral("extra"), nullptr});
    if (Pick(rng, 6) == 0)
        std::shuffle(out.begin(), out.end(), rng);

    // Gives a plausible value about 55 times in 100 if the column has any. These are SQL text and
    // go in as they stand, so strings must already be quoted.
    auto value = [&rng](const Out& column) {
        if (column.source && !column.source->plausible.isEmpty() && Pick(rng, 100) < 55)
            return column.source->plausible.at(Pick(rng, int(column.source->plausible.size())));
        return SqlLiteral(rng);
    };
    const int rows = Pick(rng, maxRows + 1);

    if (shape == 1) {
        // A view: reading it computes the rows.
        QStringList selects;
        // Runs at least once, as a view needs a SELECT to name its columns; with no rows wanted,
        // WHERE 0 keeps the names and returns nothing.
        for (int row = 0; row < std::max(rows, 1); ++row) {
            QStringList items;
            for (const Out& column : out)
                items << value(column) + QStringLiteral(" AS ") + column.name;
            selects << QStringLiteral("SELECT ") + items.join(QStringLiteral(", ")) +
                           (rows == 0 ? QStringLiteral(" WHERE 0") : QString());
        }
        // The arg call with both texts replaces the markers in one pass. Chained calls would also
        // replace a %1 or %2 inside a value, such as the one in SqlLiteral's list.
        return {QStringLiteral("CREATE VIEW %1 AS %2")
                    .arg(table, selects.join(QStringLiteral(" UNION ALL ")))};
    }

    QStringList definitions;
    for (const Out& column : out)
        definitions << (column.name + QLatin1Char(' ') +
                        QString::fromLatin1(types[Pick(rng, int(sizeof types / sizeof types[0]))]))
                           .trimmed();
    QStringList statements{
        QStringLiteral("CREATE TABLE %1 (%2)").arg(table, definitions.join(QStringLiteral(", ")))};
    // The INSERTs name no columns, so the values must follow the order of out, as the definitions
    // do.
    for (int row = 0; row < rows; ++row) {
        QStringList values;
        for (const Out& column : out)
            values << value(column);
        statements << QStringLiteral("INSERT INTO %1 VALUES (%2)")
                          .arg(table, values.join(QStringLiteral(", ")));
    }
    return statements;
}

// Makes an SQL string literal with its outer quotes, doubling those inside: it's becomes 'it''s'.
QString Quote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace Mutate
