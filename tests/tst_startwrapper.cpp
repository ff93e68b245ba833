// The kel-vevide start-up script as the menu entry runs it: it picks the
// player's data folder, makes it, gives it the default kel_portal.ini once,
// and starts the real kel_portal there with the arguments unchanged. The
// script and the launcher are laid out as an install puts them (bin/ beside
// etc/kel-vevide/) in a temporary folder.
#include "support/testenv.h"
#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

const int kTimeout = 60000;
const QByteArray kDefaultIni = "[portal]\nlog = default.log\n";

QByteArray ReadAll(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool WriteAll(const QString& name, const QByteArray& content)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestStartWrapper : public QObject
{
    Q_OBJECT

private:
    // prefix/bin/kel-vevide, prefix/bin/kel_portal (a link to the built
    // launcher) and prefix/etc/kel-vevide/kel_portal.ini.
    static QString MakePrefix(const QString& root)
    {
        const QString bin = root + QStringLiteral("/prefix/bin");
        const QString etc = root + QStringLiteral("/prefix/etc/kel-vevide");
        if (!QDir().mkpath(bin) || !QDir().mkpath(etc))
            return {};
        const QString script = bin + QStringLiteral("/kel-vevide");
        if (!QFile::copy(QStringLiteral(KEL_SOURCE_DIR "/packaging/kel-vevide"), script) ||
            !QFile::setPermissions(script,
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
            !QFile::link(QStringLiteral(KEL_PORTAL_BINARY), bin + QStringLiteral("/kel_portal")) ||
            !WriteAll(etc + QStringLiteral("/kel_portal.ini"), kDefaultIni))
            return {};
        return script;
    }

    static QProcessEnvironment Environment(const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        if (home.isNull())
            env.remove(QStringLiteral("HOME"));
        else
            env.insert(QStringLiteral("HOME"), home);
        return env;
    }

    static Run Start(const QString& program, const QStringList& args,
                     const QProcessEnvironment& env, const QString& workDir)
    {
        QProcess process;
        process.setWorkingDirectory(workDir);
        process.setProcessEnvironment(env);
        process.start(program, args);
        Run run;
        if (!process.waitForStarted(kTimeout) || !process.waitForFinished(kTimeout)) {
            process.kill();
            process.waitForFinished(kTimeout);
            run.err = "did not run to its end: " + process.errorString().toUtf8();
            return run;
        }
        if (process.exitStatus() == QProcess::NormalExit)
            run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

private slots:
    // Which data folder, by XDG_DATA_HOME; started as the installed script
    // and through a link to it (as a link in another bin/ folder would).
    void firstStart_data()
    {
        QTest::addColumn<QString>("xdgDataHome"); // null: unset
        QTest::addColumn<QString>("dataDir");     // below the temporary folder
        QTest::addColumn<bool>("throughLink");

        QTest::newRow("unset") << QString() << "home/.local/share/kel-vevide" << false;
        QTest::newRow("set") << "@/xdg"
                             << "xdg/kel-vevide" << false;
        QTest::newRow("empty counts as unset") << ""
                                               << "home/.local/share/kel-vevide" << false;
        QTest::newRow("relative counts as unset") << "xdg"
                                                  << "home/.local/share/kel-vevide" << false;
        QTest::newRow("started through a link")
            << QString() << "home/.local/share/kel-vevide" << true;
    }

    // The first start makes the data folder, copies the default settings
    // into it and runs the launcher there: the launcher reads kel_portal.ini
    // only from its working folder, so "Parsing kel_portal.ini" shows where
    // it ran. An argument with a space reaches the launcher whole, and the
    // launcher's exit status is the script's.
    void firstStart()
    {
        QFETCH(QString, xdgDataHome);
        QFETCH(QString, dataDir);
        QFETCH(bool, throughLink);

        ScopedWorkDir work;
        QString script = MakePrefix(work.path());
        QVERIFY(!script.isEmpty());
        if (throughLink) {
            QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("links"))));
            const QString link = work.filePath(QStringLiteral("links/kel-vevide"));
            QVERIFY(QFile::link(script, link));
            script = link;
        }
        QProcessEnvironment env = Environment(work.filePath(QStringLiteral("home")));
        if (!xdgDataHome.isNull())
            env.insert(QStringLiteral("XDG_DATA_HOME"),
                       xdgDataHome.replace(QLatin1Char('@'), work.path()));
        QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("elsewhere"))));

        const Run run = Start(script, {QStringLiteral("not a switch")}, env,
                              work.filePath(QStringLiteral("elsewhere")));

        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.out.contains("Parsing kel_portal.ini"), run.out + run.err);
        QVERIFY2(run.out.contains("Unknown parameter: not a switch\n"), run.out);
        QCOMPARE(ReadAll(work.filePath(dataDir + QStringLiteral("/kel_portal.ini"))), kDefaultIni);
        QVERIFY(!QFile::exists(work.filePath(QStringLiteral("elsewhere/kel_portal.ini"))));
    }

    // Settings of the player's own are never replaced by the default: a
    // changed file, and a link that leads nowhere (the launcher then runs
    // without settings).
    void keepsPlayersSettings_data()
    {
        QTest::addColumn<bool>("danglingLink");
        QTest::newRow("own file") << false;
        QTest::newRow("dangling link") << true;
    }

    void keepsPlayersSettings()
    {
        QFETCH(bool, danglingLink);

        ScopedWorkDir work;
        const QString script = MakePrefix(work.path());
        QVERIFY(!script.isEmpty());
        const QString dataDir = work.filePath(QStringLiteral("home/.local/share/kel-vevide"));
        QVERIFY(QDir().mkpath(dataDir));
        const QString ini = dataDir + QStringLiteral("/kel_portal.ini");
        const QByteArray own = "[web]\nport = 8123\n";
        if (danglingLink)
            QVERIFY(QFile::link(work.filePath(QStringLiteral("gone.ini")), ini));
        else
            QVERIFY(WriteAll(ini, own));

        const Run run = Start(script, {QStringLiteral("-h")},
                              Environment(work.filePath(QStringLiteral("home"))), work.path());

        QCOMPARE(run.exitCode, 1);
        if (danglingLink) {
            QVERIFY(QFileInfo(ini).isSymLink());
            QVERIFY(!QFile::exists(ini));
            QVERIFY2(!run.out.contains("Parsing kel_portal.ini"), run.out);
        } else {
            QCOMPARE(ReadAll(ini), own);
            QVERIFY2(run.out.contains("Parsing kel_portal.ini"), run.out + run.err);
        }
    }

    // With no HOME and no XDG_DATA_HOME there is no data folder to use: the
    // script says so and makes nothing.
    void noHome()
    {
        ScopedWorkDir work;
        const QString script = MakePrefix(work.path());
        QVERIFY(!script.isEmpty());

        const Run run = Start(script, {}, Environment(QString()), work.path());

        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("neither XDG_DATA_HOME nor HOME is set"), run.err);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!QFile::exists(work.filePath(QStringLiteral("kel-vevide"))));
    }
};

QTEST_GUILESS_MAIN(TestStartWrapper)
#include "tst_startwrapper.moc"
