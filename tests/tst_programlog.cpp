/*
 * Checks the program log: the timestamp format, the set-up with its fall back to a default file,
 * and how single lines are appended or lost. The log's path and its on/off switch are globals
 * shared by the set-up and the writer, so they are reset before each test and each data row. The
 * set-up tests compare three things for one request: what was printed, which files exist and what
 * the chosen file holds. A further line is then written to see that the choice lasts.
 */
#include "base/programlog.h"
#include "support/outputcapture.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

const QString kBanner = QStringLiteral("K/E/L Vevide version 1.0");
const QString kSeparator = QString(71, QLatin1Char('-'));

// The messages of a log file, each line checked for the line format.
QStringList Messages(const QString& name)
{
    // The capture drops the timestamp, so callers can compare texts that do not depend on the
    // clock. The pattern is static and thus compiled once.
    static const QRegularExpression format(
        QStringLiteral("^Server: \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] (.*)$"));
    QStringList messages;
    const QByteArray text = TestDb::ReadFile(name, {});
    if (text.isEmpty())
        return messages;
    // A cut last line comes back as a text no test expects, so the comparison fails and shows why.
    if (!text.endsWith('\n'))
        return {QStringLiteral("<no line end at the end of the file>")};
    // Without chopping the final line end, "a\nb\n" would split into three parts, the last one
    // empty and reported as a bad line.
    for (const QByteArray& line : text.chopped(1).split('\n')) {
        const QRegularExpressionMatch match = format.match(QString::fromLocal8Bit(line));
        messages << (match.hasMatch() ? match.captured(1) : QStringLiteral("<bad line> ") + line);
    }
    return messages;
}

// Builds the expected standard output: each text followed by one line end, so an empty list stands
// for no output at all.
QByteArray Lines(const QStringList& lines)
{
    QByteArray text;
    for (const QString& line : lines)
        text += line.toLocal8Bit() + '\n';
    return text;
}

} // namespace

class TestProgramLog : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before each test function and each data row. A row that ends with logging
    // off would otherwise silence the rows after it.
    void init()
    {
        // Each test starts like a fresh process.
        strProgramLog = strDefaultLog;
        bLoggingEnabled = true;
    }

    void timestamp()
    {
        // The stamp has whole seconds only. A call at 12:00:00.900 gives 12:00:00, which lies
        // before the moment it was taken, hence the second subtracted here.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
        char buffer[kLogTimestampSize];
        FormatLogTimestamp(buffer);
        const QDateTime after = QDateTime::currentDateTime();
        const QString text = QString::fromLatin1(buffer);
        // Ten characters of date, a space and eight of time.
        QCOMPARE(text.size(), 19);
        const QDateTime stamp = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QVERIFY2(stamp.isValid(), qPrintable(text));
        // Local time, not UTC.
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(text));
    }

    // What the set-up leaves in the files and on standard output, for a
    // requested path that works or not, with a default that works or not.
    void setup_data()
    {
        QTest::addColumn<QString>("requested");
        // A folder that already has the log's name makes opening that name for writing fail,
        // without touching permissions.
        QTest::addColumn<QStringList>("folders"); // made unusable as files
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("output");
        QTest::addColumn<QString>("logFile");
        QTest::addColumn<QStringList>("messages");

        const QString failed = QStringLiteral("Failed to log: ") + kBanner;
        const QString off = QStringLiteral("Warning: Logging will not be available for this run");
        auto invalid = [](const QString& path) {
            return QStringLiteral("Warning: Log strProgramLog %1 is invalid.").arg(path);
        };
        auto using_ = [](const QString& path) {
            return QStringLiteral("Using program log: ") + path;
        };

        QTest::newRow("requested usable")
            << "my.log" << QStringList() << 0 << QStringList{using_("my.log")} << "my.log"
            << QStringList{kBanner, kSeparator};
        // The fallback file gets the separator twice, where a request that works at once gets it
        // once.
        QTest::newRow("requested in a missing folder, default usable")
            << "nowhere/my.log" << QStringList() << 0
            << QStringList{using_("nowhere/my.log"), failed, invalid("nowhere/my.log"),
                           using_("kel.log")}
            << "kel.log" << QStringList{kBanner, kSeparator, kSeparator};
        QTest::newRow("empty request, default usable")
            << "" << QStringList() << 0
            << QStringList{using_(""), failed, invalid(""), using_("kel.log")} << "kel.log"
            << QStringList{kBanner, kSeparator, kSeparator};
        // The request equals the default, so there is nothing left to fall back to: one attempt,
        // then logging goes off.
        QTest::newRow("default requested, unusable")
            << "kel.log" << QStringList{"kel.log"} << 1
            << QStringList{using_("kel.log"), failed, invalid("kel.log"), off} << ""
            << QStringList();
        QTest::newRow("requested and default unusable")
            << "my.log" << QStringList{"my.log", "kel.log"} << 1
            << QStringList{using_("my.log"),   failed, invalid("my.log"), using_("kel.log"), failed,
                           invalid("kel.log"), off}
            << "" << QStringList();
        // "KEL.LOG" counts as a different path, so "kel.log" is still tried. The row needs a file
        // system that tells the two names apart.
        QTest::newRow("comparison with the default counts case")
            << "KEL.LOG" << QStringList{"KEL.LOG"} << 0
            << QStringList{using_("KEL.LOG"), failed, invalid("KEL.LOG"), using_("kel.log")}
            << "kel.log" << QStringList{kBanner, kSeparator, kSeparator};
    }
    void setup()
    {
        QFETCH(QString, requested);
        QFETCH(QStringList, folders);
        QFETCH(int, result);
        QFETCH(QStringList, output);
        QFETCH(QString, logFile);
        QFETCH(QStringList, messages);

        ScopedWorkDir dir;
        for (const QString& folder : folders)
            QVERIFY(QDir().mkdir(folder));

        OutputCapture capture;
        const int got = SetupProgramLog(requested.toStdString());
        const QByteArray printed = capture.text();

        QCOMPARE(got, result);
        QCOMPARE(printed, Lines(output));
        QCOMPARE(bLoggingEnabled, result == 0);
        // Only files are listed, so the folders made above as obstacles do not count.
        QStringList files = QDir().entryList(QDir::Files);
        if (logFile.isEmpty()) {
            QCOMPARE(files, QStringList());
        } else {
            QCOMPARE(files, QStringList{logFile});
            QCOMPARE(QString::fromStdString(strProgramLog), logFile);
            QCOMPARE(Messages(logFile), messages);
        }

        // Later lines go to the chosen file, or nowhere once logging is off.
        OutputCapture later;
        // The writer returns the same code as the set-up did: 0 when the line was written, 1 when
        // logging is off.
        QCOMPARE(WriteLog("Network Error: 3"), result);
        QCOMPARE(later.text(), QByteArray());
        if (!logFile.isEmpty())
            QCOMPARE(Messages(logFile), messages << QStringLiteral("Network Error: 3"));
        else
            QCOMPARE(QDir().entryList(QDir::Files), QStringList());
    }

    // The earlier text lacks the line format, so the added part is cut off and checked by hand
    // instead of through Messages.
    void appendsBelowEarlierLines()
    {
        ScopedWorkDir dir;
        const QByteArray earlier = "an earlier run's line\nand another\n";
        {
            QFile file("kel.log");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier);
        }
        QCOMPARE(WriteLog("first"), 0);
        QCOMPARE(WriteLog("second"), 0);
        const QByteArray text = TestDb::ReadFile("kel.log", {});
        QVERIFY(text.startsWith(earlier));
        const QList<QByteArray> added = text.mid(earlier.size()).split('\n');
        // Two complete lines split into three parts; the empty third one shows that the second
        // line was ended.
        QCOMPARE(added.size(), 3);
        QVERIFY(added.at(0).startsWith("Server: [") && added.at(0).endsWith("] first"));
        QVERIFY(added.at(1).startsWith("Server: [") && added.at(1).endsWith("] second"));
        QCOMPARE(added.at(2), QByteArray());
    }

    // A failed write keeps logging on: the next line is tried again.
    void failedWriteTriesAgain()
    {
        ScopedWorkDir dir;
        // The folder "later" does not exist yet, so the first write fails. Creating it is the only
        // change before the second write.
        strProgramLog = "later/run.log";
        {
            OutputCapture capture;
            QCOMPARE(WriteLog("lost line"), 1);
            QCOMPARE(capture.text(), QByteArray("Failed to log: lost line\n"));
        }
        QVERIFY(bLoggingEnabled);
        QVERIFY(QDir().mkdir("later"));
        OutputCapture capture;
        QCOMPARE(WriteLog("kept line"), 0);
        QCOMPARE(capture.text(), QByteArray());
        // The lost line is not made up for: the file holds the later one alone.
        QCOMPARE(Messages("later/run.log"), QStringList{"kept line"});
    }
};

QTEST_GUILESS_MAIN(TestProgramLog)
#include "tst_programlog.moc"
