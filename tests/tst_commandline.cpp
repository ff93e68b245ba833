/*
 * Checks how the launcher reads its command line: the usage text, the settings that switches
 * write, the arguments that stop the start, and the division of arguments between the toolkit and
 * the launcher. Qt Test runs each slot once per row of the `_data` slot of the same name. The
 * record and stop tests go through one helper, which builds an argument vector, parses it into
 * preset settings and captures what is printed; the split test feeds the same kind of vector to
 * the splitter instead.
 */
#include "base/commandline.h"
#include "base/toolkitoptions.h"
#include "support/outputcapture.h"
#include "support/usagetext.h"

#include <QTest>

#include <string>
#include <vector>

namespace {

const QByteArray kUsage = ExpectedUsageText();

// "kel_portal" followed by args, as the argument vector of main.
class CommandLine
{
public:
    explicit CommandLine(const QStringList& args)
    {
        storage.push_back("kel_portal");
        for (const QString& arg : args)
            storage.push_back(arg.toStdString());
        // Pointers are taken only once every string is stored: a later push_back could reallocate
        // the vector and move the strings, leaving earlier pointers dangling.
        for (std::string& s : storage)
            pointers.push_back(s.data());
        // As in main, argv[argc] is null. argc() counts the strings only, so {"-log", "a.log"}
        // gives an argc of 3 and four pointers.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(storage.size()); }
    char** argv() { return pointers.data(); }

private:
    std::vector<std::string> storage;
    // These point into storage, so they are valid only while this object lives, and a copied
    // CommandLine would still point at the strings of the original.
    std::vector<char*> pointers;
};

struct Parsed
{
    // Neither 0 (go on) nor 1 (stop), the two results the tests expect.
    int result = -1;
    PortalSettings settings;
    QByteArray output;
};

// Parses "kel_portal" followed by args, starting from a record that already
// holds values from a configuration file.
Parsed Parse(const QStringList& args)
{
    CommandLine line(args);
    Parsed parsed;
    // A row that expects this same name shows that parsing left the setting alone; "-log" with an
    // empty value must replace it with "".
    parsed.settings.strLogFile = "from-ini.log";
    // Capturing has to begin before the parser runs, and the text is read while the capture still
    // exists.
    OutputCapture capture;
    parsed.result = ParseCommandLine(line.argc(), line.argv(), parsed.settings);
    parsed.output = capture.text();
    return parsed;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void usageText()
    {
        OutputCapture capture;
        PrintUsage();
        const QByteArray text = capture.text();
        QCOMPARE(text, kUsage);
        // The fourth line is one line, with 11 blanks between its two pieces.
        const QList<QByteArray> lines = text.split('\n');
        QVERIFY(lines.at(3).contains("[-log <file>] |           [-start]"));
    }

    void record_data()
    {
        QTest::addColumn<QStringList>("args");
        // The number of nDownloadMode: 0 when no mode switch is given, 1 for -download, 2 for
        // -patch, 3 for -repair.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("log");
        QTest::addColumn<bool>("start");

        const QString ini = QStringLiteral("from-ini.log");
        QTest::newRow("upper case switch") << QStringList{"-DOWNLOAD"} << 1 << "" << ini << false;
        QTest::newRow("mixed case") << QStringList{"-Patch", "-StArT"} << 2 << "" << ini << true;
        QTest::newRow("later mode wins")
            << QStringList{"-download", "-repair"} << 3 << "" << ini << false;
        QTest::newRow("later log wins") << QStringList{"-log", "a.log", "-LOG", "b.log"} << 0 << ""
                                        << "b.log" << false;
        // The argument after -uuid is consumed as its value, so "-start" becomes the uuid and
        // bStart stays false.
        QTest::newRow("value taken verbatim")
            << QStringList{"-uuid", "-start"} << 0 << "-start" << ini << false;
        QTest::newRow("empty log value") << QStringList{"-log", ""} << 0 << ""
                                         << "" << false;
        QTest::newRow("uuid then mode")
            << QStringList{"-uuid", "X", "-patch"} << 2 << "X" << ini << false;
        QTest::newRow("mode then uuid")
            << QStringList{"-patch", "-uuid", "X"} << 2 << "X" << ini << false;
        // Letter case is ignored in switches but kept in values.
        QTest::newRow("uuid keeps its case")
            << QStringList{"-uuid", "AbC-1", "-start"} << 0 << "AbC-1" << ini << true;
        QTest::newRow("value may look like help") << QStringList{"-log", "-help"} << 0 << ""
                                                  << "-help" << false;
    }
    void record()
    {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        QFETCH(QString, uuid);
        QFETCH(QString, log);
        QFETCH(bool, start);

        const Parsed parsed = Parse(args);
        QCOMPARE(parsed.result, 0);
        // A successful parse prints nothing.
        QCOMPARE(parsed.output, QByteArray());
        QCOMPARE(int(parsed.settings.nDownloadMode), mode);
        QCOMPARE(QString::fromStdString(parsed.settings.strUuid), uuid);
        QCOMPARE(QString::fromStdString(parsed.settings.strLogFile), log);
        QCOMPARE(parsed.settings.bStart, start);
        // Settings that only the configuration file gives stay untouched.
        QCOMPARE(parsed.settings.nWebPort, 80);
        // Parse presets only the log file, so this and the port are the defaults of a new
        // PortalSettings. The std::string is spelled out because QCOMPARE wants both sides of one
        // type.
        QCOMPARE(parsed.settings.strWebUrl, std::string("127.0.0.1"));
    }

    // Stops print everything the user sees; an unknown argument names
    // itself on one line before the usage text.
    void stops_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("firstLine");

        QTest::newRow("-?") << QStringList{"-?"} << QByteArray();
        QTest::newRow("-H") << QStringList{"-H"} << QByteArray();
        QTest::newRow("-Help") << QStringList{"-Help"} << QByteArray();
        // A switch that lacks its value gives the usage text alone, without a line naming the
        // switch.
        QTest::newRow("-log last") << QStringList{"-log"} << QByteArray();
        QTest::newRow("-uuid last") << QStringList{"-start", "-uuid"} << QByteArray();
        QTest::newRow("-uuid X -log last") << QStringList{"-uuid", "X", "-log"} << QByteArray();
        QTest::newRow("positional")
            << QStringList{"game"} << QByteArray("Unknown parameter: game\n");
        QTest::newRow("abbreviation")
            << QStringList{"-down"} << QByteArray("Unknown parameter: -down\n");
        QTest::newRow("help with trailing text")
            << QStringList{"-helpme"} << QByteArray("Unknown parameter: -helpme\n");
        QTest::newRow("after good switches") << QStringList{"-download", "-uuid", "X", "-x"}
                                             << QByteArray("Unknown parameter: -x\n");
    }
    void stops()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, firstLine);
        const Parsed parsed = Parse(args);
        QCOMPARE(parsed.result, 1);
        // With an empty firstLine the output must be exactly the usage text; for "game" it is
        // "Unknown parameter: game\n" and then that text.
        QCOMPARE(parsed.output, firstLine + kUsage);
    }

    // Which arguments the toolkit gets and which the launcher's parser sees.
    void toolkitSplit_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("toolkit");
        QTest::addColumn<QStringList>("portal");

        QTest::newRow("nothing") << QStringList() << QStringList() << QStringList();
        QTest::newRow("toolkit options with a value")
            << QStringList{"-style", "fusion", "-stylesheet", "a.qss", "-session", "s1"}
            << QStringList{"-style", "fusion", "-stylesheet", "a.qss", "-session", "s1"}
            << QStringList();
        QTest::newRow("toolkit options in one piece")
            << QStringList{"-style=fusion", "-stylesheet=a.qss", "-reverse", "-widgetcount"}
            << QStringList{"-style=fusion", "-stylesheet=a.qss", "-reverse", "-widgetcount"}
            << QStringList();
        QTest::newRow("value taken whatever it looks like")
            << QStringList{"-style", "-help"} << QStringList{"-style", "-help"} << QStringList();
        // With no argument left to take as its value, -session is not treated as a toolkit option
        // and goes to the launcher's list.
        QTest::newRow("value missing at the end")
            << QStringList{"-reverse", "-session"} << QStringList{"-reverse"}
            << QStringList{"-session"};
        // Names match whole, with one dash and in lower case: "--style=x", "-STYLE" and "-styles"
        // all stay with the launcher, as do the values beside them.
        QTest::newRow("other toolkits' options are ours")
            << QStringList{"-platform", "windows",   "-display", ":0", "-qwindowgeometry",
                           "1x1",       "--style=x", "-STYLE",   "x",  "-reverse2",
                           "-styles"}
            << QStringList()
            << QStringList{"-platform", "windows",   "-display", ":0", "-qwindowgeometry",
                           "1x1",       "--style=x", "-STYLE",   "x",  "-reverse2",
                           "-styles"};
        QTest::newRow("mixed, order kept")
            << QStringList{"-download", "-reverse", "-uuid", "u", "-style", "s", "-start"}
            << QStringList{"-reverse", "-style", "s"}
            << QStringList{"-download", "-uuid", "u", "-start"};
        // The splitter does not know that -uuid takes a value, so -reverse is removed and -uuid is
        // left last, a form the parser answers with result 1.
        QTest::newRow("toolkit option taken from between a switch and its value")
            << QStringList{"-uuid", "-reverse"} << QStringList{"-reverse"} << QStringList{"-uuid"};
    }
    void toolkitSplit()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, toolkit);
        QFETCH(QStringList, portal);

        CommandLine line(args);
        const ArgumentSplit split = SplitToolkitOptions(line.argc(), line.argv());
        // Turns the pointers into text, so that the comparison is of contents and not of
        // addresses.
        auto names = [](const std::vector<char*>& list) {
            QStringList out;
            for (const char* arg : list)
                out << QString::fromLocal8Bit(arg);
            return out;
        };
        // Both lists start with the program name, since each serves as an argument vector of its
        // own; the rows leave it out.
        QCOMPARE(names(split.toolkit), QStringList{"kel_portal"} + toolkit);
        QCOMPARE(names(split.portal), QStringList{"kel_portal"} + portal);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
