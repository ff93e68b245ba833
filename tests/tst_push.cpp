// kel_publish --push: a published tree copied to a remote with rclone, a
// WebDAV server (Debian's nginx), a local S3 stand-in (npm's s3rver) and a
// plain folder, in the order that keeps the remote consistent, killed and
// run again, and old files removed only when no library of the last day
// names them.
#include "support/nginxserver.h"
#include "support/publishtools.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

using namespace PublishTools;

namespace {

const char kDavModule[] = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
// Installed by scripts/install-deps.sh (npm ci in tests/s3).
const char kS3rver[] = KEL_SOURCE_DIR "/tests/s3/node_modules/.bin/s3rver";
// s3rver keeps each object as <key>._S3rver_object beside files of its own.
const QLatin1String kS3Object("._S3rver_object");
const QLatin1String kS3Files("._S3rver_");
const char kStampFormat[] = "yyyyMMdd'T'HHmmss.zzz'Z'";

QString Sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Version v of a published tree in output/tree-<v>, made current: one game
// whose pack keeps its size from version to version while its bytes change,
// a file every version shares, a file the first two versions share and the
// third drops, a file only this version has, its manifest, the library and
// its signature; every file but the last two also as an object (a hard
// link, as the publisher places them).
void MakeVersion(const QString& output, int version)
{
    const QString tree = QStringLiteral("%1/tree-%2").arg(output).arg(version);
    QByteArray pack;
    for (int i = 0; pack.size() < 64 * 1024; ++i)
        pack += QByteArray::number(i * (version + 7));
    pack.truncate(64 * 1024);
    QMap<QString, QByteArray> files{
        {"game/data/level.pak", pack},
        {"game/data/common.txt", "shared by every version"},
        {QStringLiteral("game/data/only-v%1.txt").arg(version),
         "version " + QByteArray::number(version)},
        {"game/patch.db", "manifest " + QByteArray::number(version)},
    };
    if (version <= 2)
        files.insert("game/data/until-v2.txt", "in the first two versions");
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        WriteFile(tree + QLatin1Char('/') + it.key(), it.value());
        const QString sha = Sha256(it.value());
        const QString object = QStringLiteral("%1/objects/%2/%3").arg(tree, sha.left(2), sha);
        QDir().mkpath(QFileInfo(object).path());
        if (::link(QFile::encodeName(tree + QLatin1Char('/') + it.key()).constData(),
                   QFile::encodeName(object).constData()) != 0)
            qFatal("cannot link %s", qPrintable(object));
    }
    WriteFile(tree + "/library.db", "library " + QByteArray::number(version));
    WriteFile(tree + "/library.db.sig", "signature " + QByteArray::number(version));
    QFile::remove(output + "/current");
    if (!QFile::link(QStringLiteral("tree-%1").arg(version), output + "/current"))
        qFatal("cannot link current");
}

// The files below a folder with their contents, folders and the push's
// records left out; an S3 stand-in's objects by their keys.
QMap<QString, QByteArray> Files(const QString& root)
{
    QMap<QString, QByteArray> files;
    const QMap<QString, QByteArray> all = DiskTree::SnapshotExcept(root, {"kel-push"});
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (it.value() == "<folder>")
            continue;
        if (it.key().endsWith(kS3Object))
            files.insert(it.key().chopped(kS3Object.size()), it.value());
        else if (!it.key().contains(kS3Files))
            files.insert(it.key(), it.value());
    }
    return files;
}

// The remote holds every file of the tree as it is there.
QStringList Missing(const QMap<QString, QByteArray>& remote, const QMap<QString, QByteArray>& tree)
{
    QStringList missing;
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (remote.value(it.key()) != it.value())
            missing << it.key();
    }
    return missing;
}

// Makes the newest record of a push on the remote look `hours` old.
void AgeNewestRecord(const QString& remoteRoot, int hours)
{
    QDir records(remoteRoot + "/kel-push");
    QStringList lists = records.entryList({"*.list"}, QDir::Files, QDir::Name);
    QVERIFY(!lists.isEmpty());
    const QString name = lists.constLast().chopped(5);
    const QString stamp = QDateTime::currentDateTimeUtc()
                              .addSecs(-qint64(hours) * 3600)
                              .toString(QLatin1String(kStampFormat));
    const QString aged = stamp + name.mid(name.indexOf(QLatin1Char('-')));
    QVERIFY(records.rename(name + ".list", aged + ".list"));
    QVERIFY(records.remove(name + ".done"));
    WriteFile(records.filePath(aged + ".done"), stamp.toLatin1() + "\n");
}

// A remote for one test: a WebDAV server, an S3 stand-in or a plain folder.
struct Remote
{
    explicit Remote(const QString& kind)
    {
        environment.insert("RCLONE_CONFIG", work.filePath("no-rclone.conf"));
        // A remote name of this test's own, so its rclone is found by name.
        const QString name = QStringLiteral("KELPUSH%1").arg(::getpid());
        if (kind == QLatin1String("S3")) {
            startS3(name);
            return;
        }
        if (kind != QLatin1String("WebDAV")) {
            spec = work.filePath("remote");
            root = spec;
            return;
        }
        QDir().mkpath(work.filePath("dav"));
        root = work.filePath("dav/site");
        const QByteArray block = "    client_max_body_size 0;\n"
                                 "    server {\n"
                                 "        listen 127.0.0.1:@PORT@;\n"
                                 "        root \"" +
                                 QFile::encodeName(work.filePath("dav")) +
                                 "\";\n"
                                 "        location / {\n"
                                 "            dav_methods PUT DELETE MKCOL COPY MOVE;\n"
                                 "            dav_ext_methods PROPFIND OPTIONS;\n"
                                 "            create_full_put_path on;\n"
                                 "        }\n"
                                 "    }\n";
        server = std::make_unique<NginxServer>(
            NginxServer::Config{block, QByteArray("load_module ") + kDavModule + ";\n"});
        if (!server->isRunning())
            error = server->errorString();
        spec = name.toLower() + ":site";
        environment.insert("RCLONE_CONFIG_" + name + "_TYPE", "webdav");
        environment.insert("RCLONE_CONFIG_" + name + "_URL", server->baseUrl() + "/");
    }

    ~Remote()
    {
        if (s3) {
            s3->kill();
            s3->waitForFinished(10000);
        }
    }

    // s3rver on 127.0.0.1 at a port it picks, with one bucket, its objects
    // in the test's folder, and an rclone remote of the kind S3 providers
    // other than Amazon use: an endpoint, path-style addressing, keys.
    void startS3(const QString& name)
    {
        if (!QFileInfo(QString::fromLatin1(kS3rver)).isExecutable()) {
            skip = QStringLiteral("s3rver is not installed; scripts/install-deps.sh installs it "
                                  "(npm ci in tests/s3)");
            return;
        }
        QDir().mkpath(work.filePath("s3"));
        root = work.filePath("s3/games/site");
        s3Log = work.filePath("s3rver.log");
        s3 = std::make_unique<QProcess>();
        // Its log goes to a file (both streams appending, so neither writes
        // over the other): a pipe nobody reads would fill and stall it.
        s3->setStandardOutputFile(s3Log, QIODevice::Append);
        s3->setStandardErrorFile(s3Log, QIODevice::Append);
        s3->start(QString::fromLatin1(kS3rver),
                  {"--directory", work.filePath("s3"), "--address", "127.0.0.1", "--port", "0",
                   "--configure-bucket", "games", "--no-vhost-buckets"});
        static const QRegularExpression listening(QStringLiteral("listening on 127.0.0.1:(\\d+)"));
        QRegularExpressionMatch match;
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && s3->state() != QProcess::NotRunning) {
            match = listening.match(QString::fromUtf8(TestDb::ReadFile(s3Log, "")));
            if (match.hasMatch())
                break;
            s3->waitForFinished(20);
        }
        if (!match.hasMatch()) {
            error = "s3rver did not start: " + QString::fromUtf8(TestDb::ReadFile(s3Log, ""));
            return;
        }
        spec = name.toLower() + ":games/site";
        const QString prefix = "RCLONE_CONFIG_" + name;
        environment.insert(prefix + "_TYPE", "s3");
        environment.insert(prefix + "_PROVIDER", "Other");
        environment.insert(prefix + "_ENDPOINT", "http://127.0.0.1:" + match.captured(1));
        environment.insert(prefix + "_FORCE_PATH_STYLE", "true");
        environment.insert(prefix + "_ACCESS_KEY_ID", "S3RVER");
        environment.insert(prefix + "_SECRET_ACCESS_KEY", "S3RVER");
        // The machine's own AWS settings (a CA bundle, a profile) are not
        // this plain-HTTP endpoint's.
        for (const QString& key : environment.keys())
            if (key.startsWith(QLatin1String("AWS_")))
                environment.remove(key);
    }

    Run push(const QString& output) const
    {
        return RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--push", spec, output}, QString(),
                          environment, 180000);
    }

    // The paths below the remote's root stored so far, in the order they
    // were stored: from nginx's access log (PUT) or s3rver's log.
    QStringList uploads() const
    {
        static const QRegularExpression put(QStringLiteral("\"PUT /site/(\\S+) HTTP"));
        static const QRegularExpression stored(
            QStringLiteral("Stored object \"site/(.+)\" in bucket \"games\""));
        QStringList lines;
        if (server)
            lines = server->accessLog();
        else if (s3)
            lines = QString::fromUtf8(TestDb::ReadFile(s3Log, "")).split(QLatin1Char('\n'));
        QStringList targets;
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = (server ? put : stored).match(line);
            if (match.hasMatch())
                targets << match.captured(1);
        }
        return targets;
    }

    QTemporaryDir work;
    QString spec;  // as given to --push
    QString root;  // where the remote's files lie on disk
    QString skip;  // why the test cannot run here
    QString error; // why the remote's server did not start
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::unique_ptr<NginxServer> server;
    std::unique_ptr<QProcess> s3;
    QString s3Log;
};

// True while some process runs with text in its command line.
bool ProcessRunsWith(const QByteArray& text)
{
    QDirIterator it("/proc");
    while (it.hasNext()) {
        const QString entry = it.next();
        bool numeric = false;
        it.fileName().toInt(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(entry + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            return true;
    }
    return false;
}

} // namespace

class TestPush : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pushesTheTreeThenOnlyWhatChanged_data();
    void pushesTheTreeThenOnlyWhatChanged();
    void killedPushCompletesWhenRunAgain_data();
    void killedPushCompletesWhenRunAgain();
    void keepsWhatLibrariesOfTheLastDayName_data();
    void keepsWhatLibrariesOfTheLastDayName();
    void refusesWithoutATree();
};

void TestPush::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable("rclone").isEmpty(), "rclone is not installed");
    QVERIFY2(QFileInfo::exists(kDavModule), "nginx's WebDAV extension module is not installed");
}

void TestPush::pushesTheTreeThenOnlyWhatChanged_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("WebDAV") << "WebDAV";
    QTest::newRow("S3") << "S3";
    QTest::newRow("folder") << "folder";
}

void TestPush::pushesTheTreeThenOnlyWhatChanged()
{
    QFETCH(QString, kind);
    Remote remote(kind);
    if (!remote.skip.isEmpty())
        QSKIP(qPrintable(remote.skip));
    QVERIFY2(remote.error.isEmpty(), qPrintable(remote.error));
    const QString output = remote.work.filePath("output");

    MakeVersion(output, 1);
    const QMap<QString, QByteArray> first = Files(output + "/current");
    Run run = remote.push(output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QCOMPARE(Files(remote.root), first);
    QVERIFY2(run.out.contains("pushed library.db: 1/1 files, 9/9 bytes done"), qPrintable(run.out));

    // Version 2 changes the pack (same size), the manifest and the library,
    // adds a file and keeps one.
    MakeVersion(output, 2);
    const QMap<QString, QByteArray> second = Files(output + "/current");
    const qsizetype logged = remote.uploads().size();
    run = remote.push(output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QMap<QString, QByteArray> both = first;
    both.insert(second);
    // The first library was served a moment ago: what it names stays.
    QCOMPARE(Files(remote.root), both);
    QVERIFY2(run.out.contains("pushing objects: 3 files, "), qPrintable(run.out));
    QVERIFY2(run.out.contains("pushing files: 2 files, "), qPrintable(run.out));
    if (kind == QLatin1String("folder"))
        return;

    // Exactly what changed went up, in the order that never shows a
    // library naming something not there yet.
    const QStringList puts = remote.uploads().mid(logged);
    QStringList treePuts = puts.filter(QRegularExpression("^(?!kel-push/)"));
    const auto objectSha = [&](const QString& path) {
        const QString sha = Sha256(second.value(path));
        return QStringLiteral("objects/%1/%2").arg(sha.left(2), sha);
    };
    QStringList objects{objectSha("game/data/level.pak"), objectSha("game/data/only-v2.txt"),
                        objectSha("game/patch.db")};
    std::sort(objects.begin(), objects.end());
    QStringList sentObjects = treePuts.mid(0, 3);
    std::sort(sentObjects.begin(), sentObjects.end());
    QCOMPARE(sentObjects, objects);
    QStringList sentFiles = treePuts.mid(3, 2);
    std::sort(sentFiles.begin(), sentFiles.end());
    QCOMPARE(sentFiles, QStringList({"game/data/level.pak", "game/data/only-v2.txt"}));
    QCOMPARE(treePuts.mid(5), QStringList({"game/patch.db", "library.db.sig", "library.db"}));
    // The record of the push before anything it names, its end after all.
    QVERIFY2(puts.first().startsWith("kel-push/") && puts.first().endsWith(".list"),
             qPrintable(puts.join(' ')));
    QVERIFY2(puts.last().startsWith("kel-push/") && puts.last().endsWith(".done"),
             qPrintable(puts.join(' ')));
}

void TestPush::killedPushCompletesWhenRunAgain_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("killAfterPuts");
    // The push of version 2 sends 10: its record, 3 objects, 2 files, the
    // manifest, the signature, the library and the record's end.
    const QList<QPair<const char*, int>> points{
        {"before any upload", 0}, {"after the record", 1},       {"among the objects", 3},
        {"among the files", 5},   {"at the manifest", 6},        {"at the signature", 7},
        {"at the library", 8},    {"before the record's end", 9}};
    for (const auto& [name, puts] : points)
        QTest::addRow("WebDAV, %s", name) << "WebDAV" << puts;
    // The S3 stand-in takes some 100 ms a request: a few of the points.
    for (const auto& [name, puts] : points)
        if (puts == 1 || puts == 3 || puts == 6 || puts == 8)
            QTest::addRow("S3, %s", name) << "S3" << puts;
}

void TestPush::killedPushCompletesWhenRunAgain()
{
    QFETCH(QString, kind);
    QFETCH(int, killAfterPuts);
    Remote remote(kind);
    if (!remote.skip.isEmpty())
        QSKIP(qPrintable(remote.skip));
    QVERIFY2(remote.error.isEmpty(), qPrintable(remote.error));
    const QString output = remote.work.filePath("output");
    MakeVersion(output, 1);
    Run run = remote.push(output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    MakeVersion(output, 2);
    const QMap<QString, QByteArray> second = Files(output + "/current");

    const qsizetype logged = remote.uploads().size();
    QProcess push;
    QProcessEnvironment environment = remote.environment;
    environment.insert("RCLONE_TRANSFERS", "1");
    push.setProcessEnvironment(environment);
    push.setStandardOutputFile(QProcess::nullDevice());
    push.setStandardErrorFile(QProcess::nullDevice());
    push.start(QStringLiteral(KEL_PUBLISH_BINARY), {"--push", remote.spec, output});
    QVERIFY(push.waitForStarted());
    const QDeadlineTimer deadline(120000);
    while (remote.uploads().size() - logged < killAfterPuts && !deadline.hasExpired() &&
           push.state() == QProcess::Running)
        QThread::msleep(2);
    QVERIFY2(push.state() == QProcess::Running, "the push ended before it was killed");
    push.kill();
    QVERIFY(push.waitForFinished(10000));
    // Its rclone ends with it.
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessRunsWith(remote.spec.toUtf8()), 10000);

    // Whatever it left, a library on the remote names nothing missing.
    const QMap<QString, QByteArray> left = Files(remote.root);
    if (left.value("library.db") == second.value("library.db")) {
        const QStringList missing = Missing(left, second);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
    }

    run = remote.push(output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList missing = Missing(Files(remote.root), second);
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
}

void TestPush::keepsWhatLibrariesOfTheLastDayName_data()
{
    QTest::addColumn<int>("firstAge"); // hours since the first push
    QTest::addColumn<int>("secondAge");
    QTest::addColumn<bool>("firstKept"); // what only the first library named
    QTest::addColumn<bool>("secondKept");

    QTest::newRow("both within a day") << 20 << 10 << true << true;
    // The first library was served until the second push, within the day.
    QTest::newRow("first pushed before the day, served into it") << 30 << 10 << true << true;
    QTest::newRow("both before the day") << 48 << 30 << false << true;
    QTest::newRow("just within, just past") << 25 << 23 << true << true;
}

void TestPush::keepsWhatLibrariesOfTheLastDayName()
{
    QFETCH(int, firstAge);
    QFETCH(int, secondAge);
    QFETCH(bool, firstKept);
    QFETCH(bool, secondKept);
    Remote remote(QStringLiteral("folder"));
    const QString output = remote.work.filePath("output");
    QList<QMap<QString, QByteArray>> versions;
    for (const int age : {firstAge, secondAge}) {
        MakeVersion(output, int(versions.size()) + 1);
        versions << Files(output + "/current");
        const Run run = remote.push(output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        AgeNewestRecord(remote.root, age);
    }
    MakeVersion(output, 3);
    const QMap<QString, QByteArray> third = Files(output + "/current");
    const Run run = remote.push(output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));

    const QMap<QString, QByteArray> remoteFiles = Files(remote.root);
    QVERIFY(Missing(remoteFiles, third).isEmpty());
    const bool kept[] = {firstKept, secondKept};
    for (int v = 0; v < 2; ++v) {
        // The files and objects the third version dropped stay while any
        // kept library names them: one the first two versions shared stays
        // with the second, however old the first.
        for (auto it = versions.at(v).constBegin(); it != versions.at(v).constEnd(); ++it) {
            if (third.contains(it.key()))
                continue;
            bool named = false;
            for (int other = 0; other < 2; ++other)
                named = named || (kept[other] && versions.at(other).contains(it.key()));
            QVERIFY2(remoteFiles.contains(it.key()) == named,
                     qPrintable(QStringLiteral("version %1: %2").arg(v + 1).arg(it.key())));
        }
    }
    QVERIFY(versions.at(0).contains("game/data/until-v2.txt"));
    QCOMPARE(remoteFiles.contains("game/data/until-v2.txt"), secondKept);
    const int records = int(QDir(remote.root + "/kel-push").entryList({"*.list"}).size());
    QCOMPARE(records, firstKept ? 3 : 2);
}

void TestPush::refusesWithoutATree()
{
    Remote remote(QStringLiteral("folder"));
    const Run run = remote.push(remote.work.filePath("no-output"));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("no-output"), qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(remote.root));
}

QTEST_GUILESS_MAIN(TestPush)
#include "tst_push.moc"
