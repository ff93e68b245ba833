// kel_publish's keys and signatures, run as a process: the key file it
// makes, the signature the launcher's check accepts, and the serial and
// digests the signed library pins.
#include "library/signature.h"
#include "support/publishtools.h"
#include "support/testenv.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

using namespace PublishTools;

namespace {

QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeSource(const QString& source)
{
    WriteGameIni(source, QStringLiteral("alpha"),
                 {QStringLiteral("title = Alpha"), QStringLiteral("uuid = U-alpha")});
    WriteFile(source + "/games/alpha/files/data/a.txt", "alpha data");
    WriteGameIni(source, QStringLiteral("beta"),
                 {QStringLiteral("title = Beta"), QStringLiteral("uuid = U-beta")});
    WriteFile(source + "/games/beta/files/b.txt", "beta");
    WriteFile(source + "/clients/client_linux_1_0/kel_client", "client program");
}

Run publishWithKey(const QString& key, const QString& source, const QString& output)
{
    return RunProgram(QStringLiteral(KEL_PUBLISH_BINARY),
                      {QStringLiteral("--key"), key, source, output});
}

// The key printed by --new-key, decoded; empty when the line is not there.
QByteArray printedKey(const QString& out)
{
    const QRegularExpression line(QStringLiteral("^public_key = (\\S+)$"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(out);
    return match.hasMatch() ? Signature::ParsePublicKey(match.captured(1)) : QByteArray();
}

} // namespace

class TestPublishSigning : public QObject
{
    Q_OBJECT

private slots:
    // A new key is private to its owner and never replaces a file that is
    // already there, a key or anything else.
    void newKey()
    {
        ScopedWorkDir work;
        const Run made =
            RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--new-key", work.filePath("k.pem")});
        QCOMPARE(made.exitCode, 0);
        QCOMPARE(printedKey(made.out).size(), Signature::PublicKeySize);
        QCOMPARE(QFileInfo(work.filePath("k.pem")).permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QVERIFY(readAll(work.filePath("k.pem")).startsWith("-----BEGIN PRIVATE KEY-----"));

        const QByteArray key = readAll(work.filePath("k.pem"));
        const Run again =
            RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--new-key", work.filePath("k.pem")});
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("never overwritten"), qPrintable(again.err));
        QVERIFY(!again.out.contains("public_key"));
        QCOMPARE(readAll(work.filePath("k.pem")), key);

        WriteFile(work.filePath("other.txt"), "keep me");
        QCOMPARE(RunProgram(QStringLiteral(KEL_PUBLISH_BINARY),
                            {"--new-key", work.filePath("other.txt")})
                     .exitCode,
                 1);
        QCOMPARE(readAll(work.filePath("other.txt")), QByteArray("keep me"));
    }

    // A signed publish verifies with the printed key and with no other; the
    // library pins every manifest and every file by SHA-256, and each
    // publish of the same OUTPUT raises the serial.
    void signedPublish()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("out");
        writeSource(source);
        const QByteArray publicKey = printedKey(
            RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--new-key", work.filePath("k.pem")})
                .out);
        const QByteArray otherKey = printedKey(
            RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--new-key", work.filePath("o.pem")})
                .out);

        const Run first = publishWithKey(work.filePath("k.pem"), source, output);
        QVERIFY2(first.exitCode == 0, qPrintable(first.err));
        const QByteArray library = readAll(Served(output) + "/library.db");
        const QByteArray signature = readAll(Served(output) + "/library.db.sig");
        QCOMPARE(signature.size(), Signature::SignatureSize);
        QVERIFY(Signature::Verify(library, signature, publicKey));
        QVERIFY(!Signature::Verify(library, signature, otherKey));

        for (const char* nick : {"alpha", "beta"}) {
            const QString manifest = Served(output) + "/" + nick + "/patch.db";
            QCOMPARE(QueryRows(Served(output) + "/library.db",
                               QStringLiteral("SELECT patch_sha256 FROM games WHERE nickname='%1'")
                                   .arg(QLatin1String(nick))),
                     QStringList{sha256(readAll(manifest))});
            for (const QString& row : QueryRows(manifest, "SELECT filepath, sha256 FROM files")) {
                const QString path = row.section('|', 0, 0);
                QCOMPARE(row.section('|', 1),
                         sha256(readAll(Served(output) + "/" + nick + "/" + path)));
            }
        }
        QCOMPARE(QueryRows(Served(output) + "/library.db", "SELECT filepath, sha256 FROM clients"),
                 QStringList{"client_linux_1_0/kel_client|" + sha256("client program")});
        const QStringList meta = QueryRows(Served(output) + "/library.db",
                                           "SELECT serial, typeof(serial), published FROM meta");
        QCOMPARE(meta.size(), 1);
        QCOMPARE(meta.first().section('|', 1, 1), QStringLiteral("integer"));
        const QDateTime published =
            QDateTime::fromString(meta.first().section('|', 2), Qt::ISODate);
        QVERIFY(published.isValid());
        QCOMPARE(published.timeSpec(), Qt::UTC);

        // Published again, unchanged and then changed: the serial grows
        // every time, and each signature matches its own library.
        qint64 serial = meta.first().section('|', 0, 0).toLongLong();
        for (int round = 0; round < 2; ++round) {
            if (round == 1)
                WriteFile(source + "/games/beta/files/b.txt", "beta, second edition");
            const Run again = publishWithKey(work.filePath("k.pem"), source, output);
            QVERIFY2(again.exitCode == 0, qPrintable(again.err));
            const qint64 next = QueryRows(Served(output) + "/library.db", "SELECT serial FROM meta")
                                    .value(0)
                                    .toLongLong();
            QVERIFY2(next > serial,
                     qPrintable(QStringLiteral("%1 after %2").arg(next).arg(serial)));
            serial = next;
            QVERIFY(Signature::Verify(readAll(Served(output) + "/library.db"),
                                      readAll(Served(output) + "/library.db.sig"), publicKey));
        }

        // Without a key the stale signature goes: it would not match.
        QCOMPARE(Publish(source, output).exitCode, 0);
        QVERIFY(!QFileInfo::exists(Served(output) + "/library.db.sig"));
        QVERIFY(QueryRows(Served(output) + "/library.db", "SELECT serial FROM meta")
                    .value(0)
                    .toLongLong() > serial);
    }

    // A key file that is not an Ed25519 private key publishes nothing.
    void unusableKey()
    {
        ScopedWorkDir work;
        writeSource(work.filePath("source"));
        WriteFile(work.filePath("k.pem"), "-----BEGIN PRIVATE KEY-----\nnonsense\n");
        const Run run =
            publishWithKey(work.filePath("k.pem"), work.filePath("source"), work.filePath("out"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("not an Ed25519 private key"), qPrintable(run.err));
        QVERIFY(!QFileInfo::exists(work.filePath("out")));
    }
};

QTEST_GUILESS_MAIN(TestPublishSigning)
#include "tst_publishsigning.moc"
