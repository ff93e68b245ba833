#include "base/platform.h"

#include "support/nginxserver.h"
#include "support/portalprocess.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

namespace {

const int kProcessTimeout = PortalProcess::kTimeLimitMs;
const QString kUuid = QStringLiteral("E2E-1");

QByteArray Noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

// Every file below root, relative, sorted.
QStringList FilesBelow(const QString& root)
{
    QStringList files;
    const QDir dir(QFileInfo(root).absoluteFilePath());
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << dir.relativeFilePath(it.next());
    files.sort();
    return files;
}

// The files of one game and its client build, as a server publishes them
// below "served", with library.db and the game's patch.db describing them.
struct PublishedGame
{
    QMap<QString, QByteArray> client; // path inside the client build
    QMap<QString, QByteArray> files;  // path inside the game folder

    PublishedGame()
    {
        // The client records its working directory and argument count.
        client.insert(QStringLiteral("kel_client"),
                      "#!/bin/sh\n{ pwd -P; echo \"$#\"; } > started.tmp && mv started.tmp "
                      "started.txt\n");
        client.insert(QStringLiteral("lib/engine.bin"), Noise(300 * 1024, 1));
        files.insert(QStringLiteral("data/level.bin"), Noise(3 * 1024 * 1024 + 17, 2));
        files.insert(QStringLiteral("data/maps/empty.map"), QByteArray());
        files.insert(QStringLiteral("readme.txt"), "hello\n");
    }

    void write() const
    {
        const QString name = QStringLiteral("client_%1_1_0").arg(PlatformName(CurrentPlatform()));
        QList<TestDb::ClientRow> clientRows;
        for (auto it = client.begin(); it != client.end(); ++it) {
            TestDb::WriteFile("served/" + name + "/" + it.key(), it.value());
            clientRows.append(
                {name, name + "/" + it.key(), TestDb::Md5(it.value()), it.value().size()});
        }
        TestDb::WriteLibrary(QStringLiteral("served/library.db"),
                             {{"End to end", kUuid, "e2e", QVariant(), "", 1, 0}}, clientRows);

        TestDb::WriteMarker(QStringLiteral("served/e2e/game.kel"), {kUuid});
        QList<TestDb::FileRow> rows;
        const QByteArray marker = TestDb::ReadFile(QStringLiteral("served/e2e/game.kel"));
        rows.append({"game.kel", TestDb::Md5(marker), marker.size(), int(CurrentPlatform())});
        for (auto it = files.begin(); it != files.end(); ++it) {
            TestDb::WriteFile("served/e2e/" + it.key(), it.value());
            rows.append(
                {it.key(), TestDb::Md5(it.value()), it.value().size(), int(CurrentPlatform())});
        }
        TestDb::WriteManifest(QStringLiteral("served/e2e/patch.db"), rows);
    }
};

} // namespace

class TestDownloadEndToEnd : public QObject
{
    Q_OBJECT

private:
    // Runs the real launcher in the working directory until it ends.
    void runPortal(const QStringList& arguments)
    {
        PortalProcess portal;
        QVERIFY2(portal.start(arguments), qPrintable(portal.report()));
        QVERIFY2(portal.finish(),
                 qPrintable("the launcher did not end by itself:\n" + portal.report()));
        QVERIFY2(portal.exitCode() == 0, qPrintable(portal.report()));
        // Scripts read an unattended run's output: the toolkit's complaints
        // about the offscreen platform are none of theirs.
        QVERIFY2(!portal.out().contains("propagateSizeHints"), portal.out().constData());
    }

private slots:
    // "-uuid X -download -start" against nginx: the client build and the
    // game arrive intact, the client starts in the game's folder and the
    // launcher ends. A repair run afterwards mends what was damaged.
    void downloadStartAndRepair()
    {
        ScopedWorkDir work;
        const PublishedGame game;
        game.write();
        NginxServer nginx(work.filePath(QStringLiteral("served")));
        if (!nginx.isRunning())
            QSKIP(qPrintable(QStringLiteral("nginx is not available: ") + nginx.errorString()));
        TestDb::WriteFile(QStringLiteral("kel_portal.ini"),
                          QStringLiteral("[web]\nurl = http://127.0.0.1\nport = %1\n")
                              .arg(nginx.port())
                              .toLatin1());

        runPortal({QStringLiteral("-uuid"), kUuid, QStringLiteral("-download"),
                   QStringLiteral("-start")});

        for (auto it = game.client.begin(); it != game.client.end(); ++it)
            QCOMPARE(TestDb::ReadFile(kUuid + "/" + it.key()), it.value());
        for (auto it = game.files.begin(); it != game.files.end(); ++it)
            QCOMPARE(TestDb::ReadFile(kUuid + "/e2e/" + it.key()), it.value());
        QCOMPARE(TestDb::ReadFile(kUuid + "/e2e/patch.db"),
                 TestDb::ReadFile("served/e2e/patch.db"));
        QCOMPARE(TestDb::ReadFile(kUuid + "/e2e/game.kel"),
                 TestDb::ReadFile("served/e2e/game.kel"));
        const QString started = kUuid + QStringLiteral("/started.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kProcessTimeout);
        QCOMPARE(QString::fromLocal8Bit(TestDb::ReadFile(started)),
                 QDir(kUuid).canonicalPath() + QStringLiteral("\n0\n"));
        // Nothing else: no temporary or partial file anywhere.
        const QStringList installed{"e2e/data/level.bin", "e2e/data/maps/empty.map",
                                    "e2e/game.kel",       "e2e/patch.db",
                                    "e2e/readme.txt",     "kel_client",
                                    "lib/engine.bin",     "started.txt"};
        QCOMPARE(FilesBelow(kUuid), installed);

        // Damage one file, remove another, and let a repair run mend both.
        TestDb::WriteFile(kUuid + "/e2e/data/level.bin", "damaged");
        QFile::remove(kUuid + "/lib/engine.bin");
        QFile::remove(started);
        runPortal(
            {QStringLiteral("-uuid"), kUuid, QStringLiteral("-repair"), QStringLiteral("-start")});
        QCOMPARE(TestDb::ReadFile(kUuid + "/e2e/data/level.bin"),
                 game.files.value("data/level.bin"));
        QCOMPARE(TestDb::ReadFile(kUuid + "/lib/engine.bin"), game.client.value("lib/engine.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kProcessTimeout);
        QCOMPARE(FilesBelow(kUuid), installed);
    }
};

QTEST_GUILESS_MAIN(TestDownloadEndToEnd)
#include "tst_download_e2e.moc"
