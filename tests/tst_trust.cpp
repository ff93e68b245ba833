// What a configured public key protects against. A real kel_publish signs
// the library; the attacks change what the server hands out, and the
// launcher must store nothing new, start nothing, and keep the last good
// library. Without a key, unsigned publishing keeps working.
#include "base/platform.h"
#include "download/gamedownload.h"
#include "library/gametilelist.h"
#include "library/libraryfetch.h"
#include "library/librarystore.h"
#include "library/mainwindow.h"
#include "library/signature.h"
#include "support/actiondriver.h"
#include "support/dialoglines.h"
#include "support/httpserver.h"
#include "support/nginxserver.h"
#include "support/publishtools.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/tlsfiles.h"
#include "testpaths.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

namespace {

// Also the folder, relative to the working directory, into which the game is downloaded. The
// checks at the end of attacks() list that folder.
const QString kUuid = QStringLiteral("U-alpha");
// Milliseconds, applied to each wait separately: for the window's build, for the client's
// started.txt and for the outcome of one fetch.
const int kTimeout = 30000;

// Names the client build's folder both in the publishing source and in the served tree, so
// writeSource() and the row that swaps the client file must agree on it.
QString clientName()
{
    return QStringLiteral("client_%1_1_0")
        .arg(QString::fromLatin1(PlatformName(CurrentPlatform())));
}

// Two games and the client build they need, for the running platform.
void writeSource(const QString& source, const QByteArray& edition)
{
    // Both games name the running platform, so the test does not depend on the system it runs on.
    const QString platform =
        QStringLiteral("platforms = ") + QString::fromLatin1(PlatformName(CurrentPlatform()));
    PublishTools::WriteGameIni(source, QStringLiteral("alpha"),
                               {QStringLiteral("title = Alpha"), "uuid = " + kUuid, platform});
    // The edition goes into a.txt and b.txt while readme.txt stays the same. Publishing "first"
    // and then "second" therefore gives alpha two different manifests, which the older manifest
    // row relies on.
    PublishTools::WriteFile(source + "/games/alpha/files/data/a.txt", "alpha " + edition);
    PublishTools::WriteFile(source + "/games/alpha/files/readme.txt", "read me");
    PublishTools::WriteGameIni(source, QStringLiteral("beta"),
                               {QStringLiteral("title = Beta"), "uuid = U-beta", platform});
    PublishTools::WriteFile(source + "/games/beta/files/b.txt", "beta " + edition);
    // The script notes its working directory and argument count in started.tmp and then renames
    // it. Whoever sees started.txt sees it complete, and no started.tmp is left to upset the list
    // of stored files.
    PublishTools::WriteFile(source + "/clients/" + clientName() + "/kel_client",
                            "#!/bin/sh\n{ pwd -P; echo \"$#\"; } > started.tmp && "
                            "mv started.tmp started.txt\n");
}

// For preparation steps only: a failure ends the whole test program through qFatal, since results
// on a half-made tree would mean nothing.
void run(const QString& program, const QStringList& arguments)
{
    const PublishTools::Run result = PublishTools::RunProgram(program, arguments);
    if (result.exitCode != 0)
        qFatal("%s failed: %s", qPrintable(program), qPrintable(result.err + result.out));
}

// XOR with 1 changes the byte whatever its value was and keeps the file's size. The offset must
// lie inside the file.
void flipByte(const QString& path, qint64 at)
{
    QByteArray bytes = TestDb::ReadFile(path);
    bytes[at] = char(bytes.at(at) ^ 0x01);
    TestDb::WriteFile(path, bytes);
}

// Writes the signature beside the file as file.sig, replacing one already there. The -rawin option
// hands openssl the message itself instead of a digest made beforehand, which Ed25519 needs.
void signWithOpenssl(const QString& key, const QString& file)
{
    run(QStringLiteral("openssl"),
        {"pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", file, "-out", file + ".sig"});
}

// Changes the library's bytes, so a signature made before no longer matches. A caller that wants a
// validly signed library without the column has to sign again afterwards.
void dropColumn(const QString& path, const QString& table, const QString& column)
{
    {
        // A connection name of its own leaves Qt's default connection alone. The inner block
        // destroys the query and the handle before removeDatabase(), which otherwise warns that
        // the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "strip");
        db.setDatabaseName(path);
        QSqlQuery query(db);
        // Table and column names cannot be bound as SQL parameters, so they are put into the
        // statement's text.
        if (!db.open() ||
            !query.exec(QStringLiteral("ALTER TABLE %1 DROP COLUMN %2").arg(table, column)))
            qFatal("cannot drop %s.%s", qPrintable(table), qPrintable(column));
    }
    QSqlDatabase::removeDatabase("strip");
}

// Accepts each download dialog once it has finished, keeping its lines.
class DialogWatcher : public QObject
{
public:
    // A modal dialog runs its own event loop, and the timer keeps firing inside it. That lets the
    // test close a dialog while the code that opened it is still waiting.
    DialogWatcher()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            // The cast gives null when no modal widget is open or when it is of another type; such
            // a tick does nothing and the next one looks again.
            auto* dialog = qobject_cast<GameDownload*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            auto* box = dialog->findChild<QDialogButtonBox*>();
            // The OK button becoming enabled is taken as the sign that the download has ended,
            // well or badly.
            if (box && box->button(QDialogButtonBox::Ok)->isEnabled()) {
                // The lines are read before accept(), while the dialog surely still exists, and
                // are appended so that several dialogs in one run add up.
                lines += DialogLines(*dialog);
                dialog->accept();
            }
        });
        timer.start(20);
    }
    QStringList lines;

private:
    QTimer timer;
};

} // namespace

// The rows of attacks() each send one altered tree through a whole MainWindow.
// keptBetweenFetches() drives LibraryFetch directly instead, with several fetches sharing one
// working directory.
class TestTrust : public QObject
{
    Q_OBJECT

private slots:
    // A skip in initTestCase() skips every test of the class. Without openssl the signatures by
    // another key, and those made again after a column is dropped, could not be produced.
    void initTestCase()
    {
        if (PublishTools::RunProgram(QStringLiteral("openssl"), {"version"}).exitCode != 0)
            QSKIP("needs the openssl command");
    }

    void attacks_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<bool>("withKey");
        // Also decides what is expected of library.db: false means the stored copy must stay, true
        // means the served library is the one in place. A new row has to fit one of the two.
        QTest::addColumn<bool>("download"); // run -download after the refresh
        // Compared as the start of the label's text, so a row can stop before a port chosen at run
        // time. Empty means that the label is empty and hidden.
        QTest::addColumn<QString>("status");
        // Paths relative to the game's folder, in sorted order, because the list found on disk is
        // sorted before the two are compared.
        QTest::addColumn<QStringList>("stored"); // files below the game's folder afterwards
        QTest::addColumn<bool>("listed");        // the window lists games afterwards

        const QString unverified = QStringLiteral("The game library from the server could not be "
                                                  "verified; showing the last verified copy.");
        const QStringList none;
        // A run that ends badly after it changed a file records the game as
        // incomplete, and holds back the marker game.kel.
        const QStringList client{"kel_client", "kel_run.incomplete"};
        QTest::newRow("library changed by one byte")
            << "flip library" << true << false << unverified << none << true;
        QTest::newRow("signature missing")
            << "no signature" << true << false << unverified << none << true;
        QTest::newRow("signature by another key")
            << "other key" << true << false << unverified << none << true;
        // The signature is valid here; what gives the library away is a serial lower than the one
        // in library.serial.
        QTest::newRow("older signed library (rollback)")
            << "rollback" << true << false << unverified << none << true;
        QTest::newRow("patch_sha256 stripped")
            << "strip patch_sha256" << true << false << unverified << none << true;
        // Unlike the row before, the signature matches again, so the refusal must come from the
        // missing column itself.
        QTest::newRow("patch_sha256 stripped, signed again by the key")
            << "strip patch_sha256 signed" << true << false << unverified << none << true;
        QTest::newRow("clients sha256 stripped, signed again by the key")
            << "strip clients sha256 signed" << true << false << unverified << none << true;
        QTest::newRow("another game's manifest")
            << "other manifest" << true << true << "" << client << true;
        QTest::newRow("older manifest of the game")
            << "older manifest" << true << true << "" << client << true;
        QTest::newRow("manifest changed by one byte")
            << "flip manifest" << true << true << "" << client << true;
        // The client, the manifest and readme.txt arrive, but data/a.txt must not remain, and the
        // incomplete mark stands in place of game.kel.
        QTest::newRow("game file differs from its sha256")
            << "game file" << true << true << ""
            << QStringList{"alpha/patch.db", "alpha/readme.txt", "kel_client", "kel_run.incomplete"}
            << true;
        // This row asks for a start after the download. Neither kel_client nor started.txt may
        // appear: the changed client is not kept and not run.
        QTest::newRow("client file differs from its sha256")
            << "client file" << true << true << ""
            << QStringList{"alpha/data/a.txt", "alpha/patch.db", "alpha/readme.txt",
                           "kel_run.incomplete"}
            << true;
        // The connection fails before a library can be judged, so the status speaks of fetching
        // and not of verifying. The last good copy is still listed.
        QTest::newRow("https, certificate from an untrusted CA")
            << "untrusted ca" << true << false
            << "The game library could not be fetched from https://127.0.0.1:" << none << true;
        // The one row that runs to the end: game.kel is written, no incomplete mark remains, and
        // the client starts and leaves started.txt.
        QTest::newRow("no key: unsigned publishing")
            << "none" << false << true << ""
            << QStringList{"alpha/data/a.txt", "alpha/game.kel", "alpha/patch.db",
                           "alpha/readme.txt", "kel_client",     "started.txt"}
            << true;
        // A copy stored while no key was set was never verified: once a key
        // is set it does not count, and nothing is listed until a signed
        // library arrives.
        QTest::newRow("copy kept from before the key, unsigned answer")
            << "unsigned copy kept" << true << false
            << "The game library could not be fetched from http://127.0.0.1:" << none << false;
        // A public_key line that holds no key refuses every library.
        QTest::newRow("public_key line without a key")
            << "empty key line" << false << false
            << "The game library could not be fetched from http://127.0.0.1:" << none << false;
    }
    // Publishes two editions, fills the working directory as if the second had been accepted,
    // alters the served tree, then refreshes once and compares files, label, lists and quit
    // requests with the row.
    void attacks()
    {
        QFETCH(QString, attack);
        QFETCH(bool, withKey);
        QFETCH(bool, download);
        QFETCH(QString, status);
        QFETCH(QStringList, stored);
        QFETCH(bool, listed);

        // Relative names such as library.db resolve in this directory. It is declared first and so
        // destroyed last, after the servers and the window that use its files.
        ScopedWorkDir work;
        // kel_publish writes OUTPUT/tree-<n> and serves it through
        // OUTPUT/current; the attacks change the served tree.
        const QString output = work.filePath("served");
        const QString served = output + "/current";
        const QString key = work.filePath("key.pem");
        const QString publish = QStringLiteral(KEL_PUBLISH_BINARY);
        QString publicKey;
        if (withKey) {
            const PublishTools::Run made = PublishTools::RunProgram(publish, {"--new-key", key});
            // Takes what follows "public_key = " in the tool's output, so "public_key = abc" gives
            // "abc". Output without that text gives an empty string, which the next check catches.
            publicKey = made.out.section(QStringLiteral("public_key = "), 1).trimmed();
            QVERIFY(!publicKey.isEmpty());
        }
        const auto publishNow = [&] {
            if (withKey)
                run(publish, {"--key", key, work.filePath("source"), output});
            else
                run(publish, {work.filePath("source"), output});
        };
        // A first edition kept aside, then the second: the one the launcher
        // has accepted last and the server publishes now.
        writeSource(work.filePath("source"), "first");
        publishNow();
        // Copied before the second publish, which changes what current shows. As old does not
        // exist yet, cp makes it the copy itself, so the first edition is found under old/current
        // and not under old/served/current.
        run(QStringLiteral("cp"), {"-a", output, work.filePath("old")});
        writeSource(work.filePath("source"), "second");
        publishNow();
        // Read before anything is altered: these bytes are both the launcher's starting copy and
        // what must still be there after a refused library.
        const QByteArray lastGood = TestDb::ReadFile(served + "/library.db");
        const QByteArray serial = QByteArray::number(
            PublishTools::QueryRows(served + "/library.db", "SELECT serial FROM meta")
                .value(0)
                .toLongLong());
        TestDb::WriteFile(QStringLiteral("library.db"), lastGood);
        if (withKey) {
            // The same text, a decimal number and a newline, is compared after the run, so a
            // serial written in another form would show up as well.
            TestDb::WriteFile(QStringLiteral("library.serial"), serial + "\n");
            // Accepted under this very key, unless the row says otherwise.
            if (attack != "unsigned copy kept")
                QVERIFY(LibraryStore::RecordKey(QStringLiteral("library.key"),
                                                Signature::ParsePublicKey(publicKey)));
        }

        const QString client = served + "/" + clientName() + "/kel_client";
        // Three rows match no branch and leave the served tree as published: "none", "untrusted
        // ca" and "empty key line". They differ in the settings or in the server.
        if (attack == "flip library") {
            flipByte(served + "/library.db", lastGood.size() / 2);
        } else if (attack == "no signature" || attack == "unsigned copy kept") {
            QFile::remove(served + "/library.db.sig");
        } else if (attack == "other key") {
            run(QStringLiteral("openssl"),
                {"genpkey", "-algorithm", "ed25519", "-out", work.filePath("other.pem")});
            signWithOpenssl(work.filePath("other.pem"), served + "/library.db");
        } else if (attack == "rollback") {
            // QFile::copy() does not overwrite an existing file, so the current pair has to be
            // removed first. Library and signature are swapped together to keep the signature
            // valid.
            QFile::remove(served + "/library.db");
            QFile::remove(served + "/library.db.sig");
            QFile::copy(work.filePath("old/current/library.db"), served + "/library.db");
            QFile::copy(work.filePath("old/current/library.db.sig"), served + "/library.db.sig");
        } else if (attack.startsWith("strip")) {
            if (attack.contains("patch_sha256"))
                dropColumn(served + "/library.db", "games", "patch_sha256");
            else
                dropColumn(served + "/library.db", "clients", "sha256");
            // "strip patch_sha256 signed" ends this way and is signed again with the configured
            // key; plain "strip patch_sha256" keeps the old signature, which no longer matches.
            if (attack.endsWith("signed"))
                signWithOpenssl(key, served + "/library.db");
        } else if (attack == "other manifest") {
            // Written in place: the path and the object named by its digest
            // are one file, and both must carry the attack.
            TestDb::WriteFile(served + "/alpha/patch.db",
                              TestDb::ReadFile(served + "/beta/patch.db"));
        } else if (attack == "older manifest") {
            TestDb::WriteFile(served + "/alpha/patch.db",
                              TestDb::ReadFile(work.filePath("old/current/alpha/patch.db")));
        } else if (attack == "flip manifest") {
            flipByte(served + "/alpha/patch.db", 200);
        } else if (attack == "game file") {
            TestDb::WriteFile(served + "/alpha/data/a.txt", "alpha third");
        } else if (attack == "client file") {
            // If this script ran it would leave started.txt in the game's folder, where the list
            // of stored files would reveal it.
            TestDb::WriteFile(client, "#!/bin/sh\necho owned > started.txt\n");
        }
        const QByteArray servedLibrary = TestDb::ReadFile(served + "/library.db");

        TestHttpServer server;
        server.serveFolder(served);
        PortalSettings settings;
        settings.strWebUrl = server.baseUrl().toStdString();
        settings.nWebPort = server.port();
        // Declared outside the branch so that nginx lives until the test function ends, though one
        // row alone starts it.
        std::unique_ptr<NginxServer> nginx;
        if (attack == "untrusted ca") {
            // The certificate is good but its CA is not in ca_file.
            QVERIFY(MakeTestCertificates(QStringLiteral("IP:127.0.0.1")));
            nginx = std::make_unique<NginxServer>(served, work.filePath("server.pem"),
                                                  work.filePath("server.key"));
            if (!nginx->isRunning())
                QSKIP(qPrintable("nginx is not available: " + nginx->errorString()));
            settings.strWebUrl = "https://127.0.0.1";
            settings.nWebPort = nginx->port();
        }
        settings.strPublicKey = publicKey.toStdString();
        // Tells an empty key apart from no key: in the "none" row both settings are unset and
        // unsigned publishing works, while here the line exists without a key and every library is
        // refused.
        settings.bPublicKeyLine = attack == "empty key line";
        if (download) {
            settings.strUuid = kUuid.toStdString();
            settings.nDownloadMode = DownloadMode::Download;
            // Two rows ask for a start: one to show that a changed client does not run, the other
            // that a good one does.
            settings.bStart = attack == "client file" || attack == "none";
        }
        MainWindow window(&settings);
        // The spy and the dialog watcher exist before the refresh, so no build signal is missed
        // and a download dialog does not wait for a click.
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        DialogWatcher dialogs;
        const int quits = QuitRequestsDuring([&] {
            window.refreshLibrary();
            QTRY_VERIFY_WITH_TIMEOUT(built.count() > 0 && !window.isBuilding(), kTimeout);
        });

        // The library: the last good one stays unless this row's is good.
        const bool libraryAttack = !download;
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")),
                 libraryAttack ? lastGood : servedLibrary);
        // Holds for the download rows too, because the library they accept carries the same serial
        // the working directory began with.
        if (withKey)
            QCOMPARE(TestDb::ReadFile(QStringLiteral("library.serial")), serial + "\n");
        auto* line = window.findChild<QLabel*>(QStringLiteral("label_LibraryStatus"));
        QVERIFY(line);
        QVERIFY2(status.isEmpty() ? line->text().isEmpty() : line->text().startsWith(status),
                 qPrintable(line->text()));
        // isVisibleTo() tells whether the label would show once its window does, so the check
        // works while the window itself is not on screen.
        QCOMPARE(line->isVisibleTo(&window), !status.isEmpty());
        // The addition binds before the comparison: one game in either list is enough. Where a row
        // expects none, library.db may still lie on disk, as for a copy that was not verified.
        QCOMPARE(window.installedList()->count() + window.availableList()->count() > 0, listed);

        // What reached the game's folder, and whether anything started.
        if (stored.contains("started.txt"))
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(kUuid + "/started.txt"), kTimeout);
        QStringList found;
        // Hidden files are included so that leftovers of that kind count too. A folder that does
        // not exist yields no entries, which matches a row that expects nothing stored.
        QDirIterator it(kUuid, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        // Cuts the folder name and the slash, 7 + 1 characters: "U-alpha/alpha/patch.db" becomes
        // "alpha/patch.db".
        while (it.hasNext())
            found << it.next().mid(kUuid.size() + 1);
        found.sort();
        QCOMPARE(found, stored);
        QCOMPARE(quits, stored.contains("started.txt") ? 1 : 0);
        // Where a client was stored, it must equal the served one byte for byte. The row with the
        // changed client has none to compare.
        if (found.contains("kel_client"))
            QCOMPARE(TestDb::ReadFile(kUuid + "/kel_client"), TestDb::ReadFile(client));
        // The stored files alone would not tell why a run stopped, so the three manifest rows also
        // look for the reason among the lines kept from the dialog.
        if (attack.contains("manifest"))
            QVERIFY2(
                dialogs.lines.contains("Not the file the signed library names: alpha/patch.db"),
                qPrintable(dialogs.lines.join('\n')));
    }

    // What a launcher keeps from one fetch to the next under a key, against
    // the real nginx, each step a new fetch as after a restart: the serial
    // it accepted (an older signed library is refused later), the key that
    // accepted the copy, the validators that make the next fetch a 304, a
    // signature that changed under an unchanged library (both are fetched
    // whole and judged again), and a signature checked over every byte of
    // a library larger than 1 MiB.
    void keptBetweenFetches()
    {
        // The steps build on each other: each fetch finds the library, serial, key and validators
        // that earlier ones left in this directory, so their order matters.
        ScopedWorkDir work;
        const QString output = work.filePath("served");
        const QString served = output + "/current";
        const QString key = work.filePath("key.pem");
        const QString publish = QStringLiteral(KEL_PUBLISH_BINARY);
        const PublishTools::Run made = PublishTools::RunProgram(publish, {"--new-key", key});
        const QByteArray publicKey = Signature::ParsePublicKey(
            made.out.section(QStringLiteral("public_key = "), 1).trimmed());
        QVERIFY(!publicKey.isEmpty());
        const QString source = work.filePath("source");
        writeSource(source, "first");
        // A description of 2 MiB makes the library larger than 1 MiB.
        PublishTools::WriteGameIni(source, QStringLiteral("gamma"),
                                   {QStringLiteral("title = Gamma"),
                                    QStringLiteral("uuid = U-gamma"),
                                    QStringLiteral("description = about.txt"),
                                    QStringLiteral("platforms = ") +
                                        QString::fromLatin1(PlatformName(CurrentPlatform()))});
        PublishTools::WriteFile(source + "/games/gamma/files/g.txt", "gamma");
        PublishTools::WriteFile(source + "/games/gamma/about.txt", QByteArray(2 << 20, 'd'));
        run(publish, {"--key", key, source, output});
        // With -L the links are followed, so "first" holds real files that the next publish cannot
        // change.
        run(QStringLiteral("cp"), {"-a", "-L", served, work.filePath("first")});
        // Rewrites alpha, beta and the client but leaves gamma and its long description, so the
        // second library is large as well.
        writeSource(source, "second");
        run(publish, {"--key", key, source, output});
        const QByteArray second = TestDb::ReadFile(served + "/library.db");
        const QByteArray secondSig = TestDb::ReadFile(served + "/library.db.sig");
        // Makes sure that the byte changed later, ten from the end, really lies beyond the first
        // MiB.
        QVERIFY(second.size() > (1 << 20) + 4096);
        const QString serial =
            PublishTools::QueryRows(served + "/library.db", "SELECT serial FROM meta").value(0);

        NginxServer nginx(served);
        if (!nginx.isRunning())
            QSKIP(qPrintable("nginx is not available: " + nginx.errorString()));
        LibraryFetch::Setup setup;
        setup.servers = {{nginx.baseUrl(), nginx.port()}};
        setup.keyConfigured = true;
        setup.publicKey = publicKey;
        // Each call uses a new LibraryFetch, so nothing carries over in memory. The setup is
        // captured by reference, which lets the mirror added later take part. The result is the
        // outcome's number, a space and the reason.
        auto fetched = [&setup] {
            LibraryFetch fetch;
            QSignalSpy finished(&fetch, &LibraryFetch::finished);
            fetch.start(setup);
            if (!finished.wait(kTimeout))
                return QStringLiteral("<no outcome>");
            return QString::number(int(fetch.outcome())) + QLatin1Char(' ') + fetch.reason();
        };
        // Ends in the space with nothing after it, so comparing with it also demands an empty
        // reason.
        const QString stored = QString::number(int(LibraryFetch::Outcome::Stored)) + " ";
        const QString current =
            QString::number(int(LibraryFetch::Outcome::Current)) + " the stored library is current";
        const QString unverified = QString::number(int(LibraryFetch::Outcome::Unverified)) + " ";
        auto replaceServed = [&](const QString& name, const QByteArray& bytes) {
            // A new file, as a publish makes: nginx's validators change.
            QFile::remove(served + "/" + name);
            TestDb::WriteFile(served + "/" + name, bytes);
            QFile file(served + "/" + name);
            // The file has to be open for setFileTime(), and ReadWrite opens it without cutting
            // its contents. The time is set two minutes ahead because nginx builds its validators
            // from time and size: a new signature has the same size, and a replacement within the
            // same second would look unchanged.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(120),
                                     QFileDevice::FileModificationTime));
        };

        QCOMPARE(fetched(), stored);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), second);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.serial")), serial.toLatin1() + "\n");
        QVERIFY(LibraryStore::AcceptedUnder(QStringLiteral("library.key"), publicKey));
        // Nothing changed on the server, so the second fetch must end as current and not store the
        // library again.
        QCOMPARE(fetched(), current);

        // The same library with a signature by another key.
        run(QStringLiteral("openssl"),
            {"genpkey", "-algorithm", "ed25519", "-out", work.filePath("other.pem")});
        // Signs a copy outside the served tree, so that only the signature changes there while
        // library.db keeps its validators.
        TestDb::WriteFile(work.filePath("copy.db"), second);
        signWithOpenssl(work.filePath("other.pem"), work.filePath("copy.db"));
        replaceServed("library.db.sig", TestDb::ReadFile(work.filePath("copy.db.sig")));
        QCOMPARE(fetched(), unverified + "its signature does not match");
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), second);
        replaceServed("library.db.sig", secondSig);
        // The library's bytes are the ones already stored, yet the outcome is stored and not
        // current, because the signature file is new to the launcher.
        QCOMPARE(fetched(), stored);

        // One byte changed past the first MiB.
        QByteArray flipped = second;
        flipped[flipped.size() - 10] = char(flipped.at(flipped.size() - 10) ^ 0x01);
        replaceServed("library.db", flipped);
        QCOMPARE(fetched(), unverified + "its signature does not match");
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), second);

        // The first edition, validly signed but older than the accepted one.
        replaceServed("library.db", TestDb::ReadFile(work.filePath("first/library.db")));
        // The matching signature goes along with the older library, so the serial is the one
        // reason left to refuse it.
        replaceServed("library.db.sig", TestDb::ReadFile(work.filePath("first/library.db.sig")));
        QCOMPARE(fetched(),
                 unverified +
                     QStringLiteral("its serial %1 is older than serial %2 already accepted")
                         .arg(PublishTools::QueryRows(work.filePath("first/library.db"),
                                                      "SELECT serial FROM meta")
                                  .value(0))
                         .arg(serial));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), second);

        // The same older edition on the first server, the accepted one on
        // a mirror: the first is lagging, the library comes from the next.
        TestHttpServer mirror;
        mirror.setFile(QStringLiteral("library.db"), second);
        mirror.setFile(QStringLiteral("library.db.sig"), secondSig);
        // Appended after nginx, which still serves the first edition, so the launcher meets the
        // older library before it reaches the mirror.
        setup.servers.append({mirror.baseUrl(), mirror.port()});
        QCOMPARE(fetched(), stored);
        QCOMPARE(mirror.requestCount(QStringLiteral("library.db")), 1);
        // The fetch succeeds with an empty reason, so the log is where the test can see why the
        // first server was passed over.
        QVERIFY(TestDb::ReadFile(QStringLiteral("kel.log"))
                    .contains(" not used: its serial " +
                              PublishTools::QueryRows(work.filePath("first/library.db"),
                                                      "SELECT serial FROM meta")
                                  .value(0)
                                  .toLatin1() +
                              " is older than serial " + serial.toLatin1()));
    }
};

// The .moc file is included below because a class with Q_OBJECT defined in a .cpp file needs its
// generated code in the same translation unit.
QTEST_MAIN(TestTrust)
#include "tst_trust.moc"
