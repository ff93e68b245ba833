// Start-up of the real kel_portal program: command line, configuration
// file and program log as a user sees them, run as a separate process in a
// fresh working directory.
#include "support/httpserver.h"
#include "support/portalprocess.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/usagetext.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// The comparisons with log messages and standard output are exact, so this text, including its
// spacing, must change together with the launcher's banner.
const QString kBanner = QStringLiteral("K/E/L Vevide version 1.0");
const QString kSeparator = QString(71, QLatin1Char('-'));
const QString kLoggingOff = QStringLiteral("Warning: Logging will not be available for this run");
// Every wait on the program: it starts, logs and makes its first request
// in well under a second, a few seconds under the sanitizers on a busy
// machine. A broken start-up then fails its row quickly, and the rows after
// it still run before the test's own time limit.
const int kTimeout = 10000;

// With an empty path the result ends in a blank after the colon. The rows that expect the empty
// fallback depend on that trailing blank, because output is compared byte for byte.
QString UsingLog(const QString& path)
{
    return QStringLiteral("Using program log: ") + path;
}
// The banner is the first message start-up logs, so it is the one reported on standard output when
// a log file cannot be written.
QString FailedBanner()
{
    return QStringLiteral("Failed to log: ") + kBanner;
}
QString Invalid(const QString& path)
{
    return QStringLiteral("Warning: Log strProgramLog %1 is invalid.").arg(path);
}

// Every line gets its own newline, the last one too, so the result can be compared with the whole
// of standard output. An empty list gives empty text.
QByteArray Lines(const QStringList& lines)
{
    QByteArray text;
    for (const QString& line : lines)
        text += line.toLocal8Bit() + '\n';
    return text;
}

// QVERIFY leaves the function it stands in, so a failed open marks the test as failed but returns
// from this helper only. The name is relative to the current directory, which the test's
// ScopedWorkDir has to set up first.
void WriteFile(const QString& name, const QByteArray& content)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The messages of a log file; a line that does not have the log format
// shows up marked.
QStringList LogMessages(const QString& name)
{
    // Captures what follows the time stamp: "Server: [2024-01-02 03:04:05] hello" gives "hello".
    // The anchors make the whole line count, so text in front of "Server:" is a mismatch.
    static const QRegularExpression format(
        QStringLiteral("^Server: \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] (.*)$"));
    QStringList messages;
    const QByteArray text = TestDb::ReadFile(name, {});
    for (const QByteArray& line : text.split('\n')) {
        // Splitting text that ends in a newline leaves an empty last piece, which would otherwise
        // show up as a bad line.
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = format.match(QString::fromLocal8Bit(line));
        // A line in the wrong format is kept, not dropped, so it still takes its place in the list
        // and makes a comparison with the expected messages fail.
        messages << (match.hasMatch() ? match.captured(1) : QStringLiteral("<bad line> ") + line);
    }
    return messages;
}

// Returns void because QVERIFY2 leaves by a plain return. The report is attached so that a failed
// start explains itself in the test output.
void StartPortal(PortalProcess& portal, const QStringList& args)
{
    QVERIFY2(portal.start(args), qPrintable(portal.report()));
}

// Waits for ready, at most kTimeout. Unlike QTRY_*, a wait that fails is
// not tried again for twice as long to see whether more time would help.
template <typename Ready> bool WaitFor(Ready ready)
{
    // qWaitFor handles this process's events between checks and returns as soon as ready() is
    // true, so the timeout is spent in full only when the condition never comes.
    return QTest::qWaitFor(ready, kTimeout);
}

// Ends a run that went on to its window; returns what it printed.
QByteArray StopPortal(PortalProcess& portal)
{
    // The window would stay open, so the run is ended by force and its exit status means nothing.
    // Waiting for the end before out() makes sure no more output can follow.
    portal.raw().kill();
    portal.raw().waitForFinished(kTimeout);
    return portal.out();
}

} // namespace

// Qt Test calls each _data slot once and then its partner once per row. Every run gets its own
// ScopedWorkDir and its own process, so no row sees the files of another. The helpers use relative
// names while the launcher is given dir.path(), so both must mean the same folder.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    // Runs that stop during start-up: status 1, the usage text (after an
    // "Unknown parameter: " line where one applies), nothing on stderr and
    // no file written.
    void stops_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("before");

        // A null array stands for no configuration file; stops() tests isNull(), so an empty but
        // non-null array would still write a file.
        const QByteArray none;
        auto unknown = [](const char* arg) {
            return QByteArray("Unknown parameter: ") + arg + '\n';
        };

        for (const char* help : {"-?", "-h", "-H", "-help", "-HELP", "-Help"})
            QTest::newRow(help) << none << QStringList{help} << QByteArray();
        QTest::newRow("unknown") << none << QStringList{"-bogus"} << unknown("-bogus");
        // An empty argument is not skipped: it is reported with nothing after the colon and the
        // blank.
        QTest::newRow("empty argument") << none << QStringList{""} << unknown("");
        QTest::newRow("positional") << none << QStringList{"game"} << unknown("game");
        // Reported once, for -platform alone: start-up stops at the first argument it does not
        // know and never gets to "windows".
        QTest::newRow("-platform windows")
            << none << QStringList{"-platform", "windows"} << unknown("-platform");
        QTest::newRow("--download") << none << QStringList{"--download"} << unknown("--download");
        QTest::newRow("/download") << none << QStringList{"/download"} << unknown("/download");
        // Together with the next row this fixes the order: arguments are taken from left to right
        // and the first one that ends the run decides. Here -help wins, so -bogus is not
        // mentioned.
        QTest::newRow("-help -bogus") << none << QStringList{"-help", "-bogus"} << QByteArray();
        QTest::newRow("-bogus -help")
            << none << QStringList{"-bogus", "-help"} << unknown("-bogus");
        QTest::newRow("-log last") << none << QStringList{"-log"} << QByteArray();
        QTest::newRow("-uuid last") << none << QStringList{"-download", "-uuid"} << QByteArray();
        QTest::newRow("toolkit-looking -display")
            << none << QStringList{"-display", ":0"} << unknown("-display");
        QTest::newRow("toolkit-looking -qwindowgeometry")
            << none << QStringList{"-qwindowgeometry", "10x10"} << unknown("-qwindowgeometry");
        QTest::newRow("double-dash style")
            << none << QStringList{"--style=fusion"} << unknown("--style=fusion");
        // Without a value -style is treated as unknown, while "-style fusion" in the next row but
        // one passes by as a pair.
        QTest::newRow("-style without its value")
            << none << QStringList{"-style"} << unknown("-style");
        QTest::newRow("toolkit options pass by")
            << none << QStringList{"-style", "fusion", "-reverse", "-stylesheet=a.qss", "-h"}
            << QByteArray();
        QTest::newRow("toolkit option, then ours")
            << none << QStringList{"-reverse", "-x"} << unknown("-x");
        // The "Parsing" line comes first because the file is read before the arguments are judged.
        // Although it names my.log, no such file may appear, since the run stops before logging
        // begins.
        QTest::newRow("after a configuration file")
            << QByteArray("[portal]\nlog = my.log\n") << QStringList{"-bogus"}
            << "Parsing kel_portal.ini\n" + unknown("-bogus");
        QTest::newRow("after a malformed configuration file")
            << QByteArray("nonsense\n[web\n") << QStringList{"-help"}
            << QByteArray("Parsing kel_portal.ini\n");
    }
    void stops()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, before);

        ScopedWorkDir dir;
        if (!ini.isNull())
            WriteFile("kel_portal.ini", ini);
        // Taken after kel_portal.ini is written, so that file is in both lists and any other
        // difference comes from the launcher.
        const QStringList filesBefore = QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        PortalProcess portal(dir.path());
        StartPortal(portal, args);
        QVERIFY2(portal.finish(), qPrintable(portal.report()));
        QCOMPARE(portal.out(), before + ExpectedUsageText());
        QCOMPARE(portal.err(), QByteArray());
        QCOMPARE(portal.exitCode(), 1);
        QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), filesBefore);
    }

    // Help needs no display: it is answered before the toolkit starts.
    void helpWithoutDisplay()
    {
        ScopedWorkDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The xcb plugin cannot start without an X display. A launcher that created its GUI
        // application before looking at -help would fail here instead of printing the usage text.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        PortalProcess portal(dir.path());
        portal.setEnvironment(env);
        StartPortal(portal, {QStringLiteral("-help")});
        QVERIFY2(portal.finish(), qPrintable(portal.report()));
        QCOMPARE(portal.exitCode(), 1);
        QCOMPARE(portal.out(), ExpectedUsageText());
    }

    // Runs that go on to the window: what standard output and the log
    // receive from start-up, depending on the configuration file, the
    // switches and which log files can be written. A configuration file
    // points the library refresh at a local test server, whose first
    // request shows that start-up is over.
    void runs_data()
    {
        QTest::addColumn<QByteArray>("ini"); // null: no configuration file
        // Folders made under the names of log files: a folder cannot be opened for writing, which
        // makes that log unusable whatever the user's rights are.
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("output");
        QTest::addColumn<QString>("logFile");
        QTest::addColumn<QStringList>("messages");

        const QByteArray none;
        const QString parsing = QStringLiteral("Parsing kel_portal.ini");
        // With no log name from file or command line, the empty name is tried first. That attempt
        // fails with two lines, and only then is kel.log used.
        const QStringList emptyFallback{UsingLog(""), FailedBanner(), Invalid(""),
                                        UsingLog("kel.log")};
        // A log reached by falling back starts with two separators, one opened at the first
        // attempt with one.
        const QStringList fallbackLog{kBanner, kSeparator, kSeparator};
        const QStringList plainLog{kBanner, kSeparator};

        QTest::newRow("no configuration, no arguments")
            << none << QStringList() << QStringList() << emptyFallback << "kel.log" << fallbackLog;
        QTest::newRow("only toolkit options: parser not called")
            << none << QStringList()
            << QStringList{"-reverse", "-style", "fusion", "-widgetcount", "-session", "s1"}
            << emptyFallback << "kel.log" << fallbackLog;
        QTest::newRow("log from the configuration file")
            << QByteArray("[portal]\nlog = my.log\n") << QStringList() << QStringList()
            << QStringList{parsing, UsingLog("my.log")} << "my.log" << plainLog;
        QTest::newRow("names in any case, comment after the value")
            << QByteArray("[PORTAL]\nLog = My.Log   ; note\n") << QStringList() << QStringList()
            << QStringList{parsing, UsingLog("My.Log")} << "My.Log" << plainLog;
        // The key belongs to no section and is ignored. Because a configuration file was read,
        // kel.log is still chosen directly, without the failed attempt at an empty name seen in
        // the first row.
        QTest::newRow("key before any section")
            << QByteArray("log = early.log\n") << QStringList() << QStringList()
            << QStringList{parsing, UsingLog("kel.log")} << "kel.log" << plainLog;
        QTest::newRow("malformed line skipped")
            << QByteArray("[portal]\nnot a key line\nlog = m.log\n") << QStringList()
            << QStringList() << QStringList{parsing, UsingLog("m.log")} << "m.log" << plainLog;
        QTest::newRow("command line over configuration file")
            << QByteArray("[portal]\nlog = my.log\n") << QStringList()
            << QStringList{"-LOG", "cli.log"} << QStringList{parsing, UsingLog("cli.log")}
            << "cli.log" << plainLog;
        QTest::newRow("empty -log value") << none << QStringList() << QStringList{"-log", ""}
                                          << emptyFallback << "kel.log" << fallbackLog;
        QTest::newRow("requested log in a missing folder")
            << none << QStringList() << QStringList{"-log", "nowhere/x.log"}
            << QStringList{UsingLog("nowhere/x.log"), FailedBanner(), Invalid("nowhere/x.log"),
                           UsingLog("kel.log")}
            << "kel.log" << fallbackLog;
        // The requested log is already the default, so there is no second file to fall back to,
        // and one failed attempt turns logging off.
        QTest::newRow("default log unusable")
            << QByteArray("[web]\n") << QStringList{"kel.log"} << QStringList()
            << QStringList{parsing, UsingLog("kel.log"), FailedBanner(), Invalid("kel.log"),
                           kLoggingOff}
            << "" << QStringList();
        // Both attempts fail with three lines each; with the parsing line before and the warning
        // after them, that makes eight lines.
        QTest::newRow("requested and default unusable")
            << QByteArray("[portal]\nlog = my.log\n") << QStringList{"my.log", "kel.log"}
            << QStringList() << QStringList{parsing,
                                            UsingLog("my.log"),
                                            FailedBanner(),
                                            Invalid("my.log"),
                                            UsingLog("kel.log"),
                                            FailedBanner(),
                                            Invalid("kel.log"),
                                            kLoggingOff}
            << "" << QStringList();
    }
    void runs()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, args);
        QFETCH(QStringList, output);
        QFETCH(QString, logFile);
        QFETCH(QStringList, messages);

        ScopedWorkDir dir;
        TestHttpServer server;
        if (!ini.isNull()) {
            // The leading newline closes the row's last line, so the new section header starts on
            // a line of its own.
            ini += QStringLiteral("\n[web]\nurl = %1\nport = %2\n")
                       .arg(server.baseUrl())
                       .arg(server.port())
                       .toLatin1();
            WriteFile("kel_portal.ini", ini);
        }
        for (const QString& folder : folders)
            QVERIFY(QDir().mkdir(folder));

        PortalProcess portal(dir.path());
        StartPortal(portal, args);
        // Each row needs a log file or a configuration file, since these two waits are what show
        // that start-up is over. Without either, the process could be killed before it has printed
        // everything.
        if (!logFile.isEmpty())
            QVERIFY2(WaitFor([&] { return LogMessages(logFile).size() >= messages.size(); }),
                     qPrintable(LogMessages(logFile).join(QLatin1Char('\n'))));
        if (!ini.isNull())
            QVERIFY(
                WaitFor([&] { return server.requestCount(QStringLiteral("library.db")) >= 1; }));
        QVERIFY(portal.isRunning());
        QCOMPARE(StopPortal(portal), Lines(output));

        // Only plain files are listed, so the folders that the row itself named kel.log or my.log
        // do not count as logs.
        if (logFile.isEmpty()) {
            // Nothing was logged anywhere.
            QCOMPARE(QDir().entryList({"*.log", "*.LOG"}, QDir::Files), QStringList());
            return;
        }
        // Start-up's own lines come first; what the window logs later is not
        // start-up's business here.
        const QStringList logged = LogMessages(logFile);
        QCOMPARE(logged.mid(0, messages.size()), messages);
        for (const QString& later : logged.mid(messages.size())) {
            QVERIFY2(later != kBanner && later != kSeparator && !later.startsWith("<bad line>"),
                     qPrintable(later));
        }
    }

    void secondRunAppends()
    {
        ScopedWorkDir dir;
        TestHttpServer server;
        WriteFile("kel_portal.ini",
                  QStringLiteral("[portal]\nlog = my.log\n[web]\nurl = %1\nport = %2\n")
                      .arg(server.baseUrl())
                      .arg(server.port())
                      .toLatin1());
        QByteArray first;
        for (int run = 1; run <= 2; ++run) {
            // Without this the request of the first run would satisfy the second run's wait at
            // once, and that run could be killed before it logs.
            server.clearRequests();
            PortalProcess portal(dir.path());
            StartPortal(portal, {});
            QVERIFY(
                WaitFor([&] { return server.requestCount(QStringLiteral("library.db")) >= 1; }));
            StopPortal(portal);
            if (run == 1)
                first = TestDb::ReadFile("my.log", {});
        }
        const QByteArray both = TestDb::ReadFile("my.log", {});
        // Any text starts with an empty one, so the next check would prove nothing if the first
        // run had logged nothing.
        QVERIFY(!first.isEmpty());
        QVERIFY(both.startsWith(first));
        const QStringList firstMessages = LogMessages("my.log").mid(0, 2);
        QCOMPARE(firstMessages, (QStringList{kBanner, kSeparator}));
        QCOMPARE(LogMessages("my.log").count(kBanner), 2);
        // The count of two could not tell where the second banner stands; this shows it lies in
        // the part added after the first run.
        QVERIFY(both.mid(first.size()).contains(kBanner.toLatin1()));
    }
};

// The test process itself needs no display, only an event loop for its waits; the launcher runs as
// a separate process.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
