/*
 * Tests how content decides what is kept: digests taken at once or in pieces, the verdict on a
 * file on disk, the check of a large file against an index of its chunks, and the writing of
 * received bytes to a target. The index tests cut the published file first, damage a copy under
 * the same path, then ask IndexCheck::Run or IsVerified what still holds. The streaming tests go
 * through open, write and finish in that order, then look at the target's bytes and at the
 * folder's entries, since a leftover file counts as a failure too. Two further tables pin down
 * plain conversions, the progress text and the reading of an unsigned number from a QVariant.
 */
#include "download/digest.h"
#include "download/fileverify.h"
#include "download/indexcheck.h"
#include "download/partialfiles.h"
#include "download/progressline.h"
#include "download/sqlvalue.h"
#include "download/streamingfile.h"

#include "support/testdb.h"
#include "support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTest>

#include <limits>

namespace {

// Nine bytes. Tests that write it in pieces of four get 4, 4 and 1, so the last piece is a short
// one.
const QByteArray kContent = "game data";
// The MD5 of zero bytes. It is a digest like any other, so an empty file can be verified by it,
// while an empty string means there is no digest at all.
const QString kEmptyMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

// Every entry of folder, hidden ones included: a temporary file left
// behind by an unfinished transfer would show up here.
QStringList Entries(const QString& folder)
{
    // A folder that does not exist gives an empty list as well, so an empty result alone does not
    // prove that the folder was made. QDir sorts by name unless told otherwise, which lets callers
    // compare with a list in fixed order.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// Bytes that do not repeat, the same for the same seed: several chunks'
// worth cut the same way every time.
QByteArray Noise(qsizetype size, quint32 seed)
{
    // The buffer can start uninitialized because the loop writes each byte of it.
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (char& c : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator cycle quickly: multiplier
        // and increment are both odd, so the lowest bit merely alternates, and the low byte
        // repeats after at most 256 steps. Repeating data would give equal chunks, and the tests
        // count chunks by digest.
        c = char(state >> 24);
    }
    return bytes;
}

} // namespace

// Qt Test calls each private slot as a test, once for each row that the slot of the same name with
// _data adds. A column's name and type in addColumn must match the QFETCH that reads it, or the
// test aborts at run time.
class TestFileVerify : public QObject
{
    Q_OBJECT

private slots:
    void fileDigestOfContent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short") << kContent;
        // Crosses the read chunk, so the digest must join the chunks.
        QTest::newRow("over one chunk") << QByteArray((1 << 20) + 3, 'x');
    }
    void fileDigestOfContent()
    {
        QFETCH(QByteArray, content);
        // Made before the first file is written, since the paths used here are relative. It is a
        // local of the test function, so each row gets its own.
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("f.bin"), content);
        QCOMPARE(FileDigest(QStringLiteral("f.bin"), Digest::Algorithm::Md5), TestDb::Md5(content));
    }

    // Pieces of any size give the digest of the whole; reading the digest
    // midway changes nothing; reset starts over.
    void md5Incremental()
    {
        // 100004 bytes, fed below as pieces of 7, 65536 and 34461. The different ending makes a
        // lost or repeated last piece show.
        const QByteArray data = QByteArray(100000, 'm') + "tail";
        Digest hash(Digest::Algorithm::Md5);
        // Asked before any data is added, and again after 7 bytes: hex must work on the state so
        // far without closing it, or the later pieces would not count.
        QCOMPARE(hash.hex(), kEmptyMd5);
        hash.addData(data.left(7));
        QCOMPARE(hash.hex(), TestDb::Md5(data.left(7)));
        hash.addData(data.mid(7, 65536));
        hash.addData(data.mid(7 + 65536));
        QCOMPARE(hash.hex(), TestDb::Md5(data));
        hash.reset();
        hash.addData(kContent);
        QCOMPARE(hash.hex(), TestDb::Md5(kContent));
    }

    void fileDigestUnreadable()
    {
        ScopedWorkDir work;
        QDir().mkdir(QStringLiteral("folder"));
        // Failure is an empty string and not the digest of nothing, so a file that cannot be read
        // is never mistaken for an empty one.
        QCOMPARE(FileDigest(QStringLiteral("missing.bin"), Digest::Algorithm::Md5), QString());
        QCOMPARE(FileDigest(QStringLiteral("folder"), Digest::Algorithm::Md5), QString());
    }

    void verificationRule_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<QString>("crc");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<bool>("verified");
        const QString right = TestDb::Md5(kContent);
        const QString wrong = TestDb::Md5("other");
        const quint64 size = quint64(kContent.size());
        // A missing file fails even when it is editable: that flag excuses changed content, not
        // absence.
        QTest::newRow("missing") << false << QByteArray() << right << size << false << false;
        QTest::newRow("missing editable")
            << false << QByteArray() << right << size << true << false;
        QTest::newRow("right digest") << true << kContent << right << size << false << true;
        QTest::newRow("wrong digest") << true << kContent << wrong << size << false << false;
        // Only patch runs mark items editable; their content is not read.
        QTest::newRow("editable, changed") << true << kContent << wrong << size << true << true;
        // Digests compare without regard to case.
        QTest::newRow("upper-case digest")
            << true << kContent << right.toUpper() << size << false << true;
        // With an MD5 to go by, the size is not compared: the item says 16 bytes, the file has 9,
        // and it still passes.
        QTest::newRow("wrong size, right digest")
            << true << kContent << right << size + 7 << false << true;
        // Without any digest there is nothing to prove the content by, so the file counts as not
        // verified. A streamed transfer treats the same case differently, see
        // streamingOutcome_data.
        QTest::newRow("no digest, readable file")
            << true << kContent << QString() << quint64(0) << false << false;
        QTest::newRow("empty file, empty-content digest")
            << true << QByteArray() << kEmptyMd5 << quint64(0) << false << true;
    }
    void verificationRule()
    {
        QFETCH(bool, present);
        QFETCH(QByteArray, onDisk);
        QFETCH(QString, crc);
        QFETCH(quint64, size);
        QFETCH(bool, editable);
        QFETCH(bool, verified);
        ScopedWorkDir work;
        // No sha256 is set on the item, so the MD5 in crc decides.
        DownloadItem item;
        item.localPath = QStringLiteral("U1/nick/data/a.pak");
        item.crc = crc;
        item.size = size;
        item.editable = editable;
        // Presence needs its own column because an empty onDisk is also a valid file: one row
        // writes zero bytes and expects them to pass.
        if (present)
            TestDb::WriteFile(item.localPath, onDisk);
        QCOMPARE(IsVerified(item), verified);
    }

    // For a file published in chunks, what an update may reuse comes with
    // the verdict: nothing for a good file (even beside a kept partial
    // file), and for one that differs, or is missing, the chunks of the
    // file and of the partial file exactly as cutting them alone finds.
    void chunksOfWhatDiffers_data()
    {
        QTest::addColumn<QString>("onDisk"); // "same", "changed" or "" (missing)
        QTest::addColumn<bool>("partial");
        QTest::addColumn<bool>("indexed"); // the row names a chunk index
        QTest::addColumn<bool>("good");
        QTest::newRow("intact") << "same" << false << true << true;
        QTest::newRow("intact beside a partial file") << "same" << true << true << true;
        QTest::newRow("changed") << "changed" << false << true << false;
        QTest::newRow("changed beside a partial file") << "changed" << true << true << false;
        QTest::newRow("missing, a partial file kept") << "" << true << true << false;
        QTest::newRow("changed, no chunk index") << "changed" << true << false << false;
    }
    void chunksOfWhatDiffers()
    {
        QFETCH(QString, onDisk);
        QFETCH(bool, partial);
        QFETCH(bool, indexed);
        QFETCH(bool, good);
        ScopedWorkDir work;
        const QByteArray published = Noise(3 << 20, 7);
        QByteArray changed = published;
        // Inverting all bits is sure to change the byte, whatever the noise put there. Only byte
        // 1572864 of 3145728 differs, so the size stays the same and only the content can give the
        // change away.
        changed[changed.size() / 2] = char(~changed[changed.size() / 2]);
        DownloadItem item;
        item.localPath = QStringLiteral("U1/nick/big.pak");
        item.sha256 = QString::fromLatin1(
            QCryptographicHash::hash(published, QCryptographicHash::Sha256).toHex());
        // Naming a chunk index is what makes the check collect chunks. The row without one expects
        // both lists empty although its file differs and a partial file lies beside it.
        if (indexed)
            item.chunksSha256 = QString(64, QLatin1Char('a'));
        if (!onDisk.isEmpty())
            TestDb::WriteFile(item.localPath,
                              onDisk == QLatin1String("same") ? published : changed);
        const QString partialPath = PartialFiles::PartialPath(item.localPath);
        if (partial)
            TestDb::WriteFile(partialPath, published.left(1 << 20));

        // Puts offset, length and digest of each chunk into one string, so a single QCOMPARE of
        // two lists checks all three and the order, and a failure prints readable text.
        const auto lines = [](const QList<Chunk>& chunks) {
            QStringList out;
            for (const Chunk& c : chunks)
                out << QStringLiteral("%1+%2 %3").arg(c.offset).arg(c.length).arg(c.sha256);
            return out;
        };
        LocalChunks chunks;
        QCOMPARE(IsVerified(item, nullptr, &chunks), good);
        // Chunks are expected only when an index is named and the file is not good. For "missing,
        // a partial file kept" that gives an empty file list and a filled partial list; for
        // "intact beside a partial file" both stay empty.
        const bool cut = indexed && !good;
        const QStringList fileChunks =
            cut && !onDisk.isEmpty() ? lines(CutFile(item.localPath)) : QStringList();
        const QStringList partialChunks =
            cut && partial ? lines(CutFile(partialPath)) : QStringList();
        // With a single chunk the comparison below would say nothing about where the cuts fall or
        // in which order the chunks come.
        if (cut && !onDisk.isEmpty())
            QVERIFY(fileChunks.size() > 1);
        QCOMPARE(lines(chunks.file), fileChunks);
        QCOMPARE(lines(chunks.partial), partialChunks);
    }

    // A file checked by the chunks of the index of the version it should
    // be: intact only when every chunk is in place and nothing follows;
    // otherwise what it holds is every chunk of the index still in place
    // plus the ranges between them cut anew, which covers the file without
    // a gap and finds chunks that moved. Damage or a change of size
    // anywhere is seen, whichever side hashed that chunk.
    void checkByIndex_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("result");  // "intact", "differs" or "unreadable"
        // An upper bound, checked together with a lower one of 1 for each differing row except the
        // appended one. 1000 is far above the dozen or so chunks of the index, so it sets no limit
        // in practice.
        QTest::addColumn<int>("mostMissing"); // chunks of the index the file lacks
        QTest::newRow("intact") << QString() << QStringLiteral("intact") << 0;
        QTest::newRow("first byte flipped")
            << QStringLiteral("flip first") << QStringLiteral("differs") << 1;
        QTest::newRow("middle byte flipped")
            << QStringLiteral("flip middle") << QStringLiteral("differs") << 1;
        QTest::newRow("last byte flipped")
            << QStringLiteral("flip last") << QStringLiteral("differs") << 1;
        // The byte spoils the chunk it lands in and may shift the next cut, hence two. Later
        // chunks keep their bytes one place further on and must be found again by digest.
        QTest::newRow("1 byte inserted")
            << QStringLiteral("insert") << QStringLiteral("differs") << 2;
        // Each chunk of the index is still in place, so none is missing; the file differs only
        // because 100 bytes follow the last one.
        QTest::newRow("bytes appended")
            << QStringLiteral("append") << QStringLiteral("differs") << 0;
        QTest::newRow("truncated")
            << QStringLiteral("truncate") << QStringLiteral("differs") << 1000;
        QTest::newRow("empty") << QStringLiteral("empty") << QStringLiteral("differs") << 1000;
        QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("unreadable") << 0;
    }
    void checkByIndex()
    {
        QFETCH(QString, change);
        QFETCH(QString, result);
        QFETCH(int, mostMissing);
        ScopedWorkDir work;
        // About a dozen chunks.
        const QByteArray published = Noise(12 << 20, 11);
        const QString path = QStringLiteral("big.pak");
        TestDb::WriteFile(path, published);
        // Cut while the published bytes are still on disk, because the changed copy is written to
        // the same path below. In the other order the index would describe the damaged file and
        // the check would find it intact.
        const QList<Chunk> index = CutFile(path);
        QVERIFY(index.size() > 6);
        QByteArray local = published;
        const qsizetype middle = local.size() / 2;
        if (change == QLatin1String("flip first"))
            local[0] = char(~local[0]);
        else if (change == QLatin1String("flip middle"))
            local[middle] = char(~local[middle]);
        else if (change == QLatin1String("flip last"))
            local[local.size() - 1] = char(~local[local.size() - 1]);
        else if (change == QLatin1String("insert"))
            local.insert(local.size() / 3, 'x');
        else if (change == QLatin1String("append"))
            local += QByteArray(100, 'a');
        else if (change == QLatin1String("truncate"))
            local.truncate(local.size() * 2 / 3);
        else if (change == QLatin1String("empty"))
            local.clear();
        // The file has to be removed explicitly, as it was written above to cut the index from.
        if (change == QLatin1String("missing"))
            QFile::remove(path);
        else
            TestDb::WriteFile(path, local);

        const IndexCheck check = IndexCheck::Run(path, index);
        const QString got = check.result == IndexCheck::Result::Intact ? QStringLiteral("intact")
                            : check.result == IndexCheck::Result::Differs
                                ? QStringLiteral("differs")
                                : QStringLiteral("unreadable");
        QCOMPARE(got, result);
        // Only a file that differs reports what it holds. An intact one needs nothing fetched and
        // an unreadable one has nothing to offer, so both lists must be empty.
        if (check.result != IndexCheck::Result::Differs) {
            QVERIFY(check.held.isEmpty());
            return;
        }
        // What it holds is true of the file, end to end.
        quint64 at = 0;
        // Each chunk must start where the one before it ended, which rules out gaps and overlaps.
        // With the final comparison of at and the file's size, the list covers the file exactly;
        // for the empty file at stays 0.
        for (const Chunk& c : check.held) {
            QCOMPARE(c.offset, at);
            const QByteArray bytes = local.mid(qsizetype(c.offset), qsizetype(c.length));
            QCOMPARE(c.sha256,
                     QString::fromLatin1(
                         QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
            at += c.length;
        }
        QCOMPARE(at, quint64(local.size()));
        // Compared by digest and not by offset, so a chunk that moved still counts as held.
        QSet<QString> held;
        for (const Chunk& c : check.held)
            held.insert(c.sha256);
        int missing = 0;
        for (const Chunk& c : index)
            missing += held.contains(c.sha256) ? 0 : 1;
        // Damage must cost at least one chunk of the index, or the check has claimed a chunk the
        // file no longer has. Appending is the exception, since it harms none.
        QVERIFY2(missing >= 1 || change == QLatin1String("append"), qPrintable(change));
        QVERIFY2(missing <= mostMissing, qPrintable(QString::number(missing)));
        QVERIFY(check.stamp.valid);
    }

    // With the index, the verdict and what an update may reuse come from
    // the check by chunks, the kept partial file cut as ever.
    void verifiedByIndex_data()
    {
        QTest::addColumn<bool>("intact");
        QTest::addColumn<bool>("partial");
        QTest::newRow("intact") << true << false;
        QTest::newRow("changed") << false << false;
        QTest::newRow("changed beside a partial file") << false << true;
    }
    void verifiedByIndex()
    {
        QFETCH(bool, intact);
        QFETCH(bool, partial);
        ScopedWorkDir work;
        const QByteArray published = Noise(6 << 20, 5);
        DownloadItem item;
        item.localPath = QStringLiteral("U1/nick/big.pak");
        item.sha256 = QString::fromLatin1(
            QCryptographicHash::hash(published, QCryptographicHash::Sha256).toHex());
        item.chunksSha256 = QString(64, QLatin1Char('a'));
        TestDb::WriteFile(item.localPath, published);
        const QList<Chunk> index = CutFile(item.localPath);
        if (!intact) {
            QByteArray changed = published;
            // The second byte lies in the first chunk, so the rest of the index stays usable,
            // which the loop at the end relies on.
            changed[1] = char(~changed[1]);
            TestDb::WriteFile(item.localPath, changed);
        }
        const QString partialPath = PartialFiles::PartialPath(item.localPath);
        if (partial)
            TestDb::WriteFile(partialPath, published.left(1 << 20));
        LocalChunks chunks;
        // The fourth argument is the index itself; chunksOfWhatDiffers makes the same call without
        // it and has the file cut as a whole.
        QCOMPARE(IsVerified(item, nullptr, &chunks, &index), intact);
        if (intact) {
            QVERIFY(chunks.isEmpty());
            return;
        }
        // The same check run directly gives the expected list, so this test only asks that
        // IsVerified passes the result on unchanged.
        const IndexCheck check = IndexCheck::Run(item.localPath, index);
        QCOMPARE(chunks.file.size(), check.held.size());
        for (qsizetype i = 0; i < chunks.file.size(); ++i)
            QCOMPARE(chunks.file.at(i).sha256, check.held.at(i).sha256);
        // Every chunk but the first is still in place, and taken as it is.
        const QList<Chunk> inPlace = chunks.file.mid(chunks.file.size() - (index.size() - 1));
        // Matched from the end, because the damaged first chunk may have been cut anew into
        // several. With 6 chunks in the index and 7 in the file, mid starts at 7 - 5 = 2, and
        // inPlace 0 to 4 stand against index 1 to 5.
        for (qsizetype i = 1; i < index.size(); ++i) {
            QCOMPARE(inPlace.at(i - 1).offset, index.at(i).offset);
            QCOMPARE(inPlace.at(i - 1).sha256, index.at(i).sha256);
        }
        QCOMPARE(chunks.partial.size(), partial ? CutFile(partialPath).size() : 0);
    }

    // With a sha256 on the item (a signed library named it), SHA-256
    // alone decides, both for a file on disk and for received bytes: a
    // right MD5 does not rescue a wrong SHA-256.
    void sha256Rule_data()
    {
        QTest::addColumn<QString>("crc");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<bool>("good");

        const QString md5 = TestDb::Md5(kContent);
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(kContent, QCryptographicHash::Sha256).toHex());
        const QString otherSha = QString::fromLatin1(
            QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex());
        QTest::newRow("right sha256, wrong md5") << kEmptyMd5 << sha << true;
        QTest::newRow("wrong sha256, right md5") << md5 << otherSha << false;
        QTest::newRow("upper-case sha256") << md5 << sha.toUpper() << true;
        // 32 digits can never equal a SHA-256 of 64, and the value must not be taken for an MD5
        // because of its length.
        QTest::newRow("md5 given as sha256") << md5 << md5 << false;
        // Unlike an empty sha256, which leaves the decision to the MD5, this marker makes the item
        // fail even though its MD5 is right.
        QTest::newRow("row without sha256 under a key") << md5 << MissingSha256 << false;
        QTest::newRow("no sha256: md5 decides") << md5 << QString() << true;
    }
    void sha256Rule()
    {
        QFETCH(QString, crc);
        QFETCH(QString, sha256);
        QFETCH(bool, good);
        ScopedWorkDir work;
        DownloadItem item;
        item.localPath = QStringLiteral("U1/nick/a.pak");
        item.crc = crc;
        item.sha256 = sha256;
        TestDb::WriteFile(item.localPath, kContent);
        QCOMPARE(IsVerified(item), good);

        const QString target = QStringLiteral("U1/nick/b.pak");
        StreamingFile file(TestDb::Game());
        // The SHA-256 is set before the file is opened, while the MD5 comes only with finish. Both
        // are present in most rows, so the result shows which one wins.
        file.setExpectedSha256(item.sha256);
        QVERIFY(file.open(target));
        file.write(kContent.left(4));
        file.write(kContent.mid(4));
        QCOMPARE(file.finish(true, item.crc), good);
        // A file that is not the signed one says so by its outcome, never
        // as a disk error.
        if (!good)
            QCOMPARE(file.outcome(),
                     sha256.isEmpty() ? ItemOutcome::DigestMismatch : ItemOutcome::NotSigned);
        // ReadFile gives "<missing>" for an absent file, which tells it apart from one stored
        // empty. A refused b.pak must leave neither itself nor a temporary file beside a.pak.
        QCOMPARE(TestDb::ReadFile(target), good ? kContent : QByteArray("<missing>"));
        const QStringList expected = good ? QStringList{"a.pak", "b.pak"} : QStringList{"a.pak"};
        QCOMPARE(Entries(QStringLiteral("U1/nick")), expected);
    }

    void progress_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<quint64>("received");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<QString>("line");
        const quint64 max = std::numeric_limits<quint64>::max();
        QTest::newRow("start") << "n/a" << quint64(0) << quint64(1000) << "Downloading n/a: 0%";
        QTest::newRow("quarter") << "n/a" << quint64(250) << quint64(1000)
                                 << "Downloading n/a: 25%";
        // The percentage is cut off and not rounded: 99.9 becomes 99, so 100% appears only when
        // all bytes are in.
        QTest::newRow("fraction dropped")
            << "n/a" << quint64(999) << quint64(1000) << "Downloading n/a: 99%";
        QTest::newRow("all") << "n/a" << quint64(1000) << quint64(1000) << "Downloading n/a: 100%";
        // A server may send more than the size announced; 150% is capped at 100%.
        QTest::newRow("more than announced")
            << "n/a" << quint64(1500) << quint64(1000) << "Downloading n/a: 100%";
        // Both numbers are multiples of 2^32, so anything narrowed to 32 bits on the way would
        // turn into 0.
        QTest::newRow("over 4 GiB")
            << "n/a" << (quint64(3) << 32) << (quint64(4) << 32) << "Downloading n/a: 75%";
        // Multiplying by 100 first would wrap in 64 bits here. The share is just under one half,
        // which is cut off to 49%.
        QTest::newRow("no overflow") << "n/a" << max / 2 << max << "Downloading n/a: 49%";
        // A size of 0 means unknown: the line carries no percentage, and nothing is divided by
        // zero.
        QTest::newRow("unknown size")
            << "nick/patch.db" << quint64(4096) << quint64(0) << "Downloading nick/patch.db";
        // The path may itself contain %1. Chained QString::arg calls would fill that marker with
        // the next value, so the path must come out untouched.
        QTest::newRow("placeholder in path")
            << "a%1b%2" << quint64(1) << quint64(2) << "Downloading a%1b%2: 50%";
    }
    void progress()
    {
        QFETCH(QString, path);
        QFETCH(quint64, received);
        QFETCH(quint64, size);
        QFETCH(QString, line);
        QCOMPARE(ProgressLine(path, received, size), line);
    }

    void unsignedColumn_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<quint64>("expected");
        QTest::newRow("null") << QVariant() << quint64(0);
        QTest::newRow("integer") << QVariant(qlonglong(1234)) << quint64(1234);
        QTest::newRow("beyond 32 bits") << QVariant(qlonglong(5) << 32) << (quint64(5) << 32);
        // A negative number becomes 0; a plain cast would turn -1 into the largest quint64.
        QTest::newRow("negative") << QVariant(qlonglong(-1)) << quint64(0);
        QTest::newRow("text number") << QVariant(QStringLiteral("77")) << quint64(77);
        QTest::newRow("text") << QVariant(QStringLiteral("big")) << quint64(0);
        QTest::newRow("real") << QVariant(12.7) << quint64(12);
        // Converting a double that does not fit into an integer is undefined in C++, so values out
        // of range are held at the maximum and not a number gives 0.
        QTest::newRow("huge real") << QVariant(1e300) << std::numeric_limits<quint64>::max();
        QTest::newRow("not a number")
            << QVariant(std::numeric_limits<double>::quiet_NaN()) << quint64(0);
    }
    void unsignedColumn()
    {
        QFETCH(QVariant, value);
        QFETCH(quint64, expected);
        QCOMPARE(ReadUnsigned(value), expected);
    }

    // What is at the target after a transfer ends, for each way it can end.
    void streamingOutcome_data()
    {
        QTest::addColumn<bool>("older");       // a file is already at the target
        QTest::addColumn<QByteArray>("bytes"); // what arrived
        QTest::addColumn<bool>("succeeded");   // the transfer ended without error
        QTest::addColumn<QString>("crc");
        QTest::addColumn<bool>("stored");
        const QString right = TestDb::Md5(kContent);
        QTest::newRow("matching") << true << kContent << true << right << true;
        QTest::newRow("matching, upper case")
            << false << kContent << true << right.toUpper() << true;
        QTest::newRow("digest mismatch keeps older")
            << true << QByteArray("bad") << true << right << false;
        // The bytes are right, yet the transfer reported an error, and that alone is enough to
        // refuse them.
        QTest::newRow("failed transfer, matching bytes")
            << true << kContent << false << right << false;
        // Without a digest the success of the transfer decides, so these bytes replace the older
        // file.
        QTest::newRow("no digest, succeeded") << true << kContent << true << QString() << true;
        // With no digest to expose it, an error page could replace a good file; the failed
        // transfer must prevent that.
        QTest::newRow("no digest, failed keeps older")
            << true << QByteArray("<html>404") << false << QString() << false;
        // No bytes arrive, so the loop below never calls write, and finish still has to leave an
        // empty file at the target.
        QTest::newRow("empty file") << false << QByteArray() << true << kEmptyMd5 << true;
    }
    void streamingOutcome()
    {
        QFETCH(bool, older);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, succeeded);
        QFETCH(QString, crc);
        QFETCH(bool, stored);
        ScopedWorkDir work;
        const QString target = QStringLiteral("U1/nick/data/a.pak");
        const QByteArray olderContent = "older";
        if (older)
            TestDb::WriteFile(target, olderContent);

        StreamingFile file(TestDb::Game());
        QVERIFY(file.open(target));
        // Pieces of four bytes make the digest and the count span several writes; mid shortens the
        // last piece at the end of the data.
        for (qsizetype at = 0; at < bytes.size(); at += 4)
            file.write(bytes.mid(at, 4));
        QCOMPARE(file.received(), quint64(bytes.size()));
        QCOMPARE(file.finish(succeeded, crc), stored);

        if (stored)
            QCOMPARE(TestDb::ReadFile(target), bytes);
        else
            QCOMPARE(TestDb::ReadFile(target), older ? olderContent : QByteArray("<missing>"));
        const QStringList expected =
            (stored || older) ? QStringList{QStringLiteral("a.pak")} : QStringList();
        QCOMPARE(Entries(QStringLiteral("U1/nick/data")), expected);
    }

    void streamingDroppedUnfinished()
    {
        ScopedWorkDir work;
        const QString target = QStringLiteral("U1/a.pak");
        {
            // The inner block destroys the file without a call to finish before the folder is
            // listed. Neither the target nor a temporary file may remain.
            StreamingFile file(TestDb::Game());
            QVERIFY(file.open(target));
            file.write(QByteArray(100000, 'p'));
        }
        QCOMPARE(Entries(QStringLiteral("U1")), QStringList());
    }

    void streamingTargetNotWritable()
    {
        ScopedWorkDir work;
        // A folder where the file should go: the bytes are counted but the
        // commit cannot replace a folder.
        QDir().mkpath(QStringLiteral("U1/a.pak"));
        StreamingFile file(TestDb::Game());
        // The answer of open is not tested, so the refusal may come there or later; what counts is
        // that write still adds to received and that finish fails.
        file.open(QStringLiteral("U1/a.pak"));
        file.write(kContent);
        QCOMPARE(file.received(), quint64(kContent.size()));
        // The transfer succeeded and the digest is right, which leaves the folder at the target as
        // the only reason to fail.
        QVERIFY(!file.finish(true, TestDb::Md5(kContent)));
        QVERIFY(QFileInfo(QStringLiteral("U1/a.pak")).isDir());
        QCOMPARE(Entries(QStringLiteral("U1")), QStringList{QStringLiteral("a.pak")});
    }
};

// Builds a main with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFileVerify)
#include "tst_fileverify.moc"
