// The chunker both sides cut with, and the text index of a file's chunks:
// the same cuts however the bytes arrive, cuts that stay where the bytes
// stay, sizes within the bounds, and an index that reads back or is
// refused.
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "download/fileverify.h"

#include <QCryptographicHash>
#include <QtTest>

#include <memory>

namespace {

// A fixed stream of pseudo-random bytes (xorshift64*), independent of any
// library's generator, so the pinned cuts below stay meaningful.
QByteArray noise(qsizetype size, quint64 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint64 x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        data[i] = char((x * 0x2545f4914f6cdd1dULL) >> 56);
    }
    return data;
}

QList<Chunk> cut(const QByteArray& data, qsizetype piece)
{
    Chunker chunker;
    for (qsizetype at = 0; at < data.size(); at += piece)
        chunker.add(QByteArrayView(data).sliced(at, qMin(piece, data.size() - at)));
    chunker.finish();
    return chunker.takeChunks();
}

QString sha256(QByteArrayView data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QSet<QString> digests(const QList<Chunk>& chunks)
{
    QSet<QString> set;
    for (const Chunk& chunk : chunks)
        set << chunk.sha256;
    return set;
}

} // namespace

class TestChunker : public QObject
{
    Q_OBJECT

private slots:
    // Whatever the size of the pieces fed, the chunks are the same, they
    // tile the input, each digest is its bytes', and every chunk but the
    // last is within the bounds. The cut points of these inputs are part
    // of the published format (a launcher must find the publisher's
    // chunks): they are pinned by the digest of their index.
    void cutsDoNotDependOnPieces_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<QString>("pinnedIndex");
        QTest::newRow("9 MiB")
            << qsizetype(9 << 20) << quint64(1)
            << "2039bc9c0c6ebca20f7f96adbcf4057d35952970464508f75ed4e836e37f071e";
        QTest::newRow("17 MiB + 3")
            << qsizetype((17 << 20) + 3) << quint64(2)
            << "b7b9c29af0623f7fd7cff7e3e41fe9040080b8c30aebbc70bda99268ad7cfa28";
        QTest::newRow("below the minimum")
            << qsizetype(100000) << quint64(3)
            << "f01f8045d9458fa78098f8fa8fa899edf1b08ae5567d180fd6387b01d2c20119";
    }
    void cutsDoNotDependOnPieces()
    {
        QFETCH(qsizetype, size);
        QFETCH(quint64, seed);
        QFETCH(QString, pinnedIndex);
        const QByteArray data = noise(size, seed);
        const QList<Chunk> whole = cut(data, data.size());
        QVERIFY(!whole.isEmpty());

        quint64 offset = 0;
        for (int i = 0; i < whole.size(); ++i) {
            const Chunk& chunk = whole.at(i);
            QCOMPARE(chunk.offset, offset);
            QCOMPARE(chunk.sha256, sha256(QByteArrayView(data).sliced(qsizetype(chunk.offset),
                                                                      qsizetype(chunk.length))));
            QVERIFY(chunk.length <= Chunker::kMaxSize);
            if (i + 1 < whole.size())
                QVERIFY2(chunk.length >= Chunker::kMinSize, qPrintable(QString::number(i)));
            offset += chunk.length;
        }
        QCOMPARE(offset, quint64(size));

        for (const qsizetype piece : {qsizetype(1) << 20, qsizetype(65537), qsizetype(4093)}) {
            const QList<Chunk> pieces = cut(data, piece);
            QCOMPARE(pieces.size(), whole.size());
            for (int i = 0; i < whole.size(); ++i) {
                QCOMPARE(pieces.at(i).length, whole.at(i).length);
                QCOMPARE(pieces.at(i).sha256, whole.at(i).sha256);
            }
        }
        QList<quint64> ends;
        for (const Chunk& chunk : whole)
            ends << chunk.offset + chunk.length;
        QCOMPARE(Chunker::CutPoints(data), ends);
        QCOMPARE(sha256(ChunkIndex::Write(whole)), pinnedIndex);
    }

    // Long runs of one byte value never match the cut pattern: the maximum
    // size cuts them.
    void uniformBytesCutAtTheMaximum()
    {
        const QByteArray data(qsizetype(Chunker::kMaxSize * 2 + 5), 'a');
        const QList<Chunk> chunks = cut(data, 1 << 20);
        QCOMPARE(chunks.size(), 3);
        QCOMPARE(chunks.at(0).length, Chunker::kMaxSize);
        QCOMPARE(chunks.at(1).length, Chunker::kMaxSize);
        QCOMPARE(chunks.at(2).length, quint64(5));
        QCOMPARE(chunks.at(0).sha256, chunks.at(1).sha256);
    }

    // A change moves only the chunks around it.
    void editsChangeOnlyNearbyChunks_data()
    {
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<double>("where"); // fraction of the file
        QTest::addColumn<int>("change");   // 0 flip, 1 insert, -1 delete
        for (quint64 seed = 10; seed < 14; ++seed) {
            const double where = 0.2 + 0.15 * double(seed - 10);
            QTest::addRow("insert, seed %llu", seed) << seed << where << 1;
            QTest::addRow("delete, seed %llu", seed) << seed << where << -1;
            QTest::addRow("flip, seed %llu", seed) << seed << where << 0;
        }
    }
    void editsChangeOnlyNearbyChunks()
    {
        QFETCH(quint64, seed);
        QFETCH(double, where);
        QFETCH(int, change);
        const QByteArray before = noise(24 << 20, seed);
        QByteArray after = before;
        const qsizetype at = qsizetype(double(before.size()) * where);
        if (change > 0)
            after.insert(at, 'x');
        else if (change < 0)
            after.remove(at, 1);
        else
            after[at] = char(after[at] ^ 1);
        const QList<Chunk> old = cut(before, 1 << 20);
        const QList<Chunk> now = cut(after, 1 << 20);
        QVERIFY(old.size() > 10);
        const QSet<QString> added = digests(now) - digests(old);
        QVERIFY2(added.size() >= 1 && added.size() <= 2, qPrintable(QString::number(added.size())));
    }

    void indexRoundTrip()
    {
        const QList<Chunk> chunks = cut(noise(6 << 20, 5), 1 << 20);
        const QByteArray text = ChunkIndex::Write(chunks);
        QVERIFY(text.startsWith("kel-chunks 1\n"));
        QList<Chunk> read;
        QString reason;
        QVERIFY2(ChunkIndex::Parse(text, &read, &reason), qPrintable(reason));
        QCOMPARE(read.size(), chunks.size());
        for (int i = 0; i < chunks.size(); ++i) {
            QCOMPARE(read.at(i).offset, chunks.at(i).offset);
            QCOMPARE(read.at(i).length, chunks.at(i).length);
            QCOMPARE(read.at(i).sha256, chunks.at(i).sha256);
        }
        // The largest chunk the chunker makes is listed.
        QVERIFY(ChunkIndex::Parse("kel-chunks 1\n" + QByteArray::number(Chunker::kMaxSize) + " " +
                                      QByteArray(64, 'f') + "\n",
                                  &read));
        QCOMPARE(read.size(), 1);
        QCOMPARE(read.first().length, Chunker::kMaxSize);
        // A file of no bytes has an index of no chunks.
        QVERIFY(ChunkIndex::Parse(ChunkIndex::Write({}), &read));
        QVERIFY(read.isEmpty());
    }

    // Verification cuts a file in the read that hashes it, the work shared
    // between two cores a buffer apart: the chunks, their digests and the
    // whole file's digest are those of one plain pass, whatever the size
    // (none, below the minimum, cuts at the edge of a read buffer and one
    // byte either side) and whichever digest the file is checked by.
    void cutFileMatchesOnePass_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("algorithm"); // Digest::Algorithm; -1: no digest
        const int sha = int(Digest::Algorithm::Sha256);
        const int md5 = int(Digest::Algorithm::Md5);
        const qsizetype buffer = qsizetype(4) << 20; // the read size
        QTest::newRow("empty") << QByteArray() << sha;
        QTest::newRow("below the minimum") << noise(100000, 4) << sha;
        QTest::newRow("17 MiB + 3, SHA-256") << noise((17 << 20) + 3, 2) << sha;
        QTest::newRow("17 MiB + 3, MD5") << noise((17 << 20) + 3, 2) << md5;
        QTest::newRow("17 MiB + 3, no digest") << noise((17 << 20) + 3, 2) << -1;
        // Uniform bytes are cut at the maximum, 4 MiB: at a buffer's end.
        QTest::newRow("cuts at buffer ends") << QByteArray(2 * buffer, 'u') << sha;
        QTest::newRow("one byte past") << QByteArray(2 * buffer + 1, 'u') << sha;
        QTest::newRow("one byte short") << QByteArray(2 * buffer - 1, 'u') << sha;
    }
    void cutFileMatchesOnePass()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, algorithm);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(data) == data.size());
        out.close();
        std::unique_ptr<Digest> whole;
        if (algorithm >= 0)
            whole = std::make_unique<Digest>(Digest::Algorithm(algorithm));
        const QList<Chunk> got = CutFile(path, nullptr, whole.get());
        const QList<Chunk> expected = cut(data, qMax<qsizetype>(1, data.size()));
        QCOMPARE(got.size(), expected.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            QCOMPARE(got.at(i).offset, expected.at(i).offset);
            QCOMPARE(got.at(i).length, expected.at(i).length);
            QCOMPARE(got.at(i).sha256, expected.at(i).sha256);
        }
        if (whole) {
            const auto kind = algorithm == int(Digest::Algorithm::Md5) ? QCryptographicHash::Md5
                                                                       : QCryptographicHash::Sha256;
            QCOMPARE(whole->hex(),
                     QString::fromLatin1(QCryptographicHash::hash(data, kind).toHex()));
        }
    }

    void indexRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");
        const QByteArray digest(64, 'a');
        const QByteArray max = QByteArray::number(Chunker::kMaxSize);
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("other header") << QByteArray("kel-chunks 2\n") << "header";
        QTest::newRow("no final newline") << "kel-chunks 1\n5 " + digest << "inside a line";
        QTest::newRow("length 0") << "kel-chunks 1\n0 " + digest + "\n"
                                  << "line 2";
        QTest::newRow("length over the maximum")
            << "kel-chunks 1\n" + QByteArray::number(Chunker::kMaxSize + 1) + " " + digest + "\n"
            << "line 2";
        QTest::newRow("upper-case digest")
            << "kel-chunks 1\n" + max + " " + QByteArray(64, 'A') + "\n"
            << "line 2";
        QTest::newRow("short digest") << "kel-chunks 1\n5 " + QByteArray(63, 'a') + "\n"
                                      << "line 2";
        QTest::newRow("negative length") << "kel-chunks 1\n-5 " + digest + "\n"
                                         << "line 2";
        QTest::newRow("length that overflows")
            << "kel-chunks 1\n99999999999999999999999 " + digest + "\n"
            << "line 2";
        QTest::newRow("two spaces") << "kel-chunks 1\n5  " + digest + "\n"
                                    << "line 2";
        QTest::newRow("bad third line") << "kel-chunks 1\n5 " + digest + "\nx " + digest + "\n"
                                        << "line 3";
        QTest::newRow("larger than the bound")
            << QByteArray("kel-chunks 1\n") + QByteArray(ChunkIndex::kMaxBytes, '\n')
            << "larger than";
    }
    // The bound on an index's size, at its edge: an index of exactly
    // kMaxBytes is read, one a byte longer is not, both made of lines
    // that are chunks.
    void indexBoundAtItsEdge()
    {
        const QByteArray header("kel-chunks 1\n");
        const QByteArray digest = ' ' + QByteArray(64, 'b') + '\n';
        // Lines of "1 <digest>" (67 bytes) and "10 <digest>" (68 bytes) that
        // add up to the bound with the header.
        const qint64 body = ChunkIndex::kMaxBytes - header.size();
        const qint64 longer = body % 67;
        const qint64 shorter = body / 67 - longer;
        QByteArray text = header;
        text.reserve(ChunkIndex::kMaxBytes + 1);
        for (qint64 i = 0; i < shorter; ++i)
            text += '1' + digest;
        for (qint64 i = 0; i < longer; ++i)
            text += "10" + digest;
        QCOMPARE(text.size(), ChunkIndex::kMaxBytes);
        QList<Chunk> chunks;
        QString why;
        QVERIFY2(ChunkIndex::Parse(text, &chunks, &why), qPrintable(why));
        QCOMPARE(chunks.size(), shorter + longer);
        // One digit more in the last line: one byte over the bound.
        text.insert(text.size() - digest.size(), '0');
        QCOMPARE(text.size(), ChunkIndex::kMaxBytes + 1);
        QVERIFY(!ChunkIndex::Parse(text, &chunks, &why));
        QVERIFY2(why.contains(QLatin1String("larger than")), qPrintable(why));
    }

    void indexRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        QList<Chunk> chunks{Chunk{}};
        QString why;
        QVERIFY(!ChunkIndex::Parse(text, &chunks, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        QCOMPARE(chunks.size(), 1); // untouched
    }
};

QTEST_GUILESS_MAIN(TestChunker)
#include "tst_chunker.moc"
