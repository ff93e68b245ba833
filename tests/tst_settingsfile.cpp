/*
 * Checks how LoadSettingsFile turns the text of kel_portal.ini into a PortalSettings record, and
 * how BlankRejectedIniLines prepares INI text for iniparser. Each test function runs once per row
 * of its _data twin and makes its own ScopedWorkDir first, because the settings file goes by a
 * fixed relative name. WriteFile puts a row's bytes on disk, then Load reads them back and returns
 * the result code, the record and what was printed on both streams. The last test goes round Load
 * and measures the cleaned text against iniparser's own verdict on the raw text.
 */
#include "base/inilines.h"
#include "base/settingsfile.h"
#include "support/outputcapture.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <limits>

#include <iniparser.h>

namespace {

// Returns void because QVERIFY expands to a plain return. A failed open therefore marks the test
// as failed but leaves only this helper; the caller runs on.
void WriteFile(const QString& name, const QByteArray& content)
{
    QFile file(name);
    // Without QIODevice::Text the bytes reach the disk unchanged on every platform, which the row
    // with CRLF line ends relies on. The file is closed, and so flushed, when the helper returns,
    // before Load opens it.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

struct Loaded
{
    // Starts at a value other than the 0 the tests expect, so a result that was never filled in
    // cannot pass.
    int result = -1;
    PortalSettings settings;
    QByteArray out;
    QByteArray err;
};

// Needs the caller's ScopedWorkDir to be in place, since the name is relative. Both captures are
// opened before the call, so that whatever the load prints ends up in the returned record.
Loaded Load()
{
    Loaded loaded;
    OutputCapture out(stdout);
    OutputCapture err(stderr);
    loaded.result = LoadSettingsFile("kel_portal.ini", loaded.settings);
    loaded.err = err.text();
    loaded.out = out.text();
    return loaded;
}

// Takes a format and variable arguments because iniparser's error callback has that signature; it
// drops the message.
int Quiet(const char*, ...)
{
    return 0;
}

} // namespace

class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void keys_data()
    {
        // INI text is wrapped in QByteArray in the rows because Qt Test stores a bare string
        // literal as a QString, which would not match this column's type.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("url");

        QTest::newRow("empty file") << QByteArray() << "kel.log" << 80 << "127.0.0.1";
        QTest::newRow("defaults written out")
            << QByteArray("[portal]\nlog = kel.log\n[web]\nurl = 127.0.0.1\nport = 80\n")
            << "kel.log" << 80 << "127.0.0.1";
        QTest::newRow("only the port")
            << QByteArray("[web]\nport = 8080\n") << "kel.log" << 8080 << "127.0.0.1";
        QTest::newRow("names in any case, value keeps case")
            << QByteArray("[WEB]\nURL = Example.COM\n[Portal]\nLoG = My.Log\n") << "My.Log" << 80
            << "Example.COM";
        QTest::newRow("comments")
            << QByteArray("; top\n# also\n[portal]\n  ; indented\nlog = my.log   ; note\n"
                          "[web]\nurl = host # note\n")
            << "my.log" << 80 << "host";
        // Neither value counts: a key belongs to the section opened above it, and here there is
        // none, so port = 1 leaves the port at 80.
        QTest::newRow("key before any section")
            << QByteArray("log = early.log\nport = 1\n[web]\n") << "kel.log" << 80 << "127.0.0.1";
        QTest::newRow("key in another section")
            << QByteArray("[other]\nlog = x.log\nurl = y\n") << "kel.log" << 80 << "127.0.0.1";
        QTest::newRow("later value wins")
            << QByteArray("[web]\nurl = a\nurl = b\n") << "kel.log" << 80 << "b";
        QTest::newRow("quoted value keeps its comment character")
            << QByteArray("[web]\nurl = \"http://h/a;b\"\n") << "kel.log" << 80 << "http://h/a;b";
        // An empty value is still a value: the log name becomes "" and does not fall back to
        // kel.log, as it does when the line is absent.
        QTest::newRow("present but empty")
            << QByteArray("[portal]\nlog =\n[web]\nurl = \"\"\n") << "" << 80 << "";
        QTest::newRow("CRLF line ends")
            << QByteArray("[web]\r\nport = 81\r\nurl = h\r\n") << "kel.log" << 81 << "h";
        // The unclosed [broken opens no section, so port = 90 after it still belongs to [web].
        QTest::newRow("malformed lines are skipped")
            << QByteArray(
                   "[web]\njust words\n=novalue\n[broken\nport = 90\n[portal]\nlog = m.log\n")
            << "m.log" << 90 << "127.0.0.1";
        QTest::newRow("overlong line is skipped")
            << QByteArray("[web]\nurl = " + QByteArray(3000, 'x') + "\nport = 91\n") << "kel.log"
            << 91 << "127.0.0.1";
        // The backslash at the line end joins the next line on, so a and b arrive as the single
        // value ab, and the port below is still read.
        QTest::newRow("continued line")
            << QByteArray("[web]\nurl = a\\\nb\nport = 92\n") << "kel.log" << 92 << "ab";
    }
    void keys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, log);
        QFETCH(int, port);
        QFETCH(QString, url);

        ScopedWorkDir dir;
        WriteFile("kel_portal.ini", ini);
        const Loaded loaded = Load();
        QCOMPARE(loaded.result, 0);
        // Exactly one line on stdout and nothing on stderr, for the rows with malformed or
        // overlong lines too.
        QCOMPARE(loaded.out, QByteArray("Parsing kel_portal.ini\n"));
        QCOMPARE(loaded.err, QByteArray());
        QCOMPARE(loaded.settings.strIniFile, std::string("kel_portal.ini"));
        QCOMPARE(QString::fromStdString(loaded.settings.strLogFile), log);
        QCOMPARE(loaded.settings.nWebPort, port);
        QCOMPARE(QString::fromStdString(loaded.settings.strWebUrl), url);
    }

    // The trust settings: the publisher's public key (base64 holds "=",
    // "+" and "/", all kept) and the extra certificates for https://. A
    // public_key line that is there but holds nothing is told apart from
    // no line at all: only the absence means unsigned.
    void trustKeys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("publicKey");
        QTest::addColumn<bool>("keyConfigured");
        QTest::addColumn<QString>("caFile");

        QTest::newRow("absent") << QByteArray("[web]\nport = 81\n") << "" << false << "";
        QTest::newRow("both")
            << QByteArray("[security]\npublic_key = iD1V+bTc/YAC4bNWxsVEtTdvg95Hi9Y60vVuXyLfJfw=\n"
                          "[web]\nca_file = certs/private-ca.pem\n")
            << "iD1V+bTc/YAC4bNWxsVEtTdvg95Hi9Y60vVuXyLfJfw=" << true << "certs/private-ca.pem";
        QTest::newRow("key in the wrong section")
            << QByteArray("[web]\npublic_key = abc=\n") << "" << false << "";
        QTest::newRow("empty value")
            << QByteArray("[security]\npublic_key =\n") << "" << true << "";
        QTest::newRow("empty quotes")
            << QByteArray("[security]\npublic_key = \"\"\n") << "" << true << "";
        // The text after the ; is a comment, so the value is empty, yet the line is there and the
        // key counts as configured.
        QTest::newRow("only a comment")
            << QByteArray("[security]\npublic_key = ; set me\n") << "" << true << "";
        // KeyConfigured tells only that the line is present; text that is no key is handed on as
        // it stands.
        QTest::newRow("not a key")
            << QByteArray("[security]\npublic_key = later\n") << "later" << true << "";
    }
    void trustKeys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, publicKey);
        QFETCH(bool, keyConfigured);
        QFETCH(QString, caFile);
        ScopedWorkDir dir;
        WriteFile("kel_portal.ini", ini);
        const Loaded loaded = Load();
        QCOMPARE(loaded.result, 0);
        QCOMPARE(QString::fromStdString(loaded.settings.strPublicKey), publicKey);
        QCOMPARE(loaded.settings.KeyConfigured(), keyConfigured);
        QCOMPARE(QString::fromStdString(loaded.settings.strCaFile), caFile);
    }

    // A mirrors line longer than the reader takes is left out with the
    // rest of the file read; the settings say so, for the log.
    void mirrorsLineTooLong_data()
    {
        QTest::addColumn<int>("length"); // of the mirrors value
        QTest::addColumn<bool>("tooLong");
        QTest::newRow("short") << 40 << false;
        QTest::newRow("over the line limit") << 2000 << true;
    }
    void mirrorsLineTooLong()
    {
        QFETCH(int, length);
        QFETCH(bool, tooLong);
        ScopedWorkDir dir;
        // The address in front is 20 characters long, so length is that of the whole value: 40
        // gives 20 times m. A length below 20 would make the count negative.
        const QByteArray mirrors = "http://127.0.0.1:81/" + QByteArray(length - 20, 'm');
        WriteFile("kel_portal.ini",
                  "[web]\nport = 81\nmirrors = " + mirrors + "\nurl = http://a\n");
        const Loaded loaded = Load();
        QCOMPARE(loaded.result, 0);
        QCOMPARE(loaded.settings.bMirrorsLineTooLong, tooLong);
        QCOMPARE(loaded.settings.strMirrors, tooLong ? std::string() : mirrors.toStdString());
        // The url line stands after the mirrors line, so this shows that reading goes on past an
        // overlong one.
        QCOMPARE(loaded.settings.strWebUrl, std::string("http://a"));
    }

    void port_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("port");
        QTest::newRow("decimal") << QByteArray("8080") << 8080;
        // Reading is decimal and stops at the first character that is no digit: 0x50 gives the 0
        // before the x.
        QTest::newRow("hexadecimal") << QByteArray("0x50") << 0;
        QTest::newRow("leading zero is not octal") << QByteArray("010") << 10;
        QTest::newRow("trailing text") << QByteArray("8080abc") << 8080;
        QTest::newRow("no digits") << QByteArray("abc") << 0;
        // The port is not held to a range on loading, unlike connections and max_speed, so -1
        // comes through.
        QTest::newRow("negative") << QByteArray("-1") << -1;
        QTest::newRow("plus sign") << QByteArray("+443") << 443;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("inner blank") << QByteArray("80 80") << 80;
    }
    void port()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, port);
        ScopedWorkDir dir;
        WriteFile("kel_portal.ini", "[web]\nport = " + value + "\n");
        QCOMPARE(Load().settings.nWebPort, port);
        // Leading blanks are tested on the function itself, because the INI reader strips them
        // from a value before it is converted.
        QCOMPARE(ConvertLikeAtoi(("  \t" + value).constData()), port);
    }

    // Files a run fetches at once: 6 unless set, held to 1..16.
    void connections_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("connections");
        // With no connections key in [web] the count is 8.
        QTest::newRow("not set") << QByteArray("[web]\nport = 80\n") << 8;
        QTest::newRow("set") << QByteArray("[web]\nconnections = 3\n") << 3;
        QTest::newRow("zero held to one") << QByteArray("[web]\nconnections = 0\n") << 1;
        QTest::newRow("negative held to one") << QByteArray("[web]\nconnections = -4\n") << 1;
        QTest::newRow("too many held to 16") << QByteArray("[web]\nconnections = 100\n") << 16;
        // Text without digits converts to 0, which is then raised to the lower bound 1; the
        // default of 8 is for an absent key only.
        QTest::newRow("not a number") << QByteArray("[web]\nconnections = many\n") << 1;
        QTest::newRow("in another section") << QByteArray("[portal]\nconnections = 2\n") << 8;
    }
    void connections()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, connections);
        ScopedWorkDir dir;
        WriteFile("kel_portal.ini", ini);
        QCOMPARE(Load().settings.nConnections, connections);
    }

    // The speed cap in KiB/s: none unless set, never negative, a value past
    // an int's range held to its top rather than wrapped.
    void maxSpeed_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("kib");
        QTest::newRow("not set") << QByteArray("[web]\nport = 80\n") << 0;
        QTest::newRow("set") << QByteArray("[web]\nmax_speed = 1024\n") << 1024;
        QTest::newRow("zero is none") << QByteArray("[web]\nmax_speed = 0\n") << 0;
        QTest::newRow("negative is none") << QByteArray("[web]\nmax_speed = -5\n") << 0;
        QTest::newRow("trailing unit ignored") << QByteArray("[web]\nmax_speed = 512k\n") << 512;
        // 4294968320 is 2^32 + 1024, so a conversion that wrapped to 32 bits would give a
        // believable cap of 1024. The row expects the largest int instead.
        QTest::newRow("past an int")
            << QByteArray("[web]\nmax_speed = 4294968320\n") << std::numeric_limits<int>::max();
        QTest::newRow("in another section") << QByteArray("[portal]\nmax_speed = 2\n") << 0;
    }
    void maxSpeed()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, kib);
        ScopedWorkDir dir;
        WriteFile("kel_portal.ini", ini);
        QCOMPARE(Load().settings.nMaxSpeed, kib);
    }

    // Missing or unreadable: nothing printed anywhere, the record as it was.
    void unreadable_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("missing") << false;
        QTest::newRow("a folder of that name") << true;
    }
    void unreadable()
    {
        QFETCH(bool, folder);
        ScopedWorkDir dir;
        // A folder occupies the name, so the path exists but cannot be read as a file.
        if (folder)
            QVERIFY(QDir().mkdir("kel_portal.ini"));
        const Loaded loaded = Load();
        QCOMPARE(loaded.result, 0);
        QCOMPARE(loaded.out, QByteArray());
        QCOMPARE(loaded.err, QByteArray());
        const PortalSettings defaults;
        // The result is 0 here as well, so the empty strIniFile is what tells a caller that no
        // file was read; after a successful load it holds the name.
        QCOMPARE(loaded.settings.strIniFile, std::string());
        QCOMPARE(loaded.settings.strLogFile, defaults.strLogFile);
        QCOMPARE(loaded.settings.nWebPort, defaults.nWebPort);
        QCOMPARE(loaded.settings.strWebUrl, defaults.strWebUrl);
    }

    // The cleaning must drop exactly the lines that make the system's INI
    // reader give up on a whole file, and keep every other line.
    void cleaningMatchesTheReader_data()
    {
        QTest::addColumn<QByteArray>("line");
        // The rows carry no expected outcome: the test asks iniparser itself, so a line may be
        // listed without knowing whether it is accepted.
        for (const char* line :
             {"key = value", "key=",       "key =  ", "key = ;", "key = #", "key = \"q\"",
              "key = 'q'",   "key == x",   "a=b=c",   " [s] ",   "[]",      "[s",
              "s]",          "words",      "=value",  "= value", " = v",    ";c",
              "  #c",        "",           "   ",     "[s] x",   "k\\",     "x",
              "\"quoted\"",  "key\tvalue", "k:v"})
            QTest::newRow(line) << QByteArray(line);
        QTest::newRow("long key line") << "key = " + QByteArray(1100, 'v');
    }
    void cleaningMatchesTheReader()
    {
        QFETCH(QByteArray, line);
        ScopedWorkDir dir;
        // The line under test follows a valid section header, so a refusal of the raw file can
        // only come from that line.
        const QByteArray text = "[s]\n" + line + "\n";
        WriteFile("raw.ini", text);
        WriteFile("cleaned.ini",
                  QByteArray::fromStdString(BlankRejectedIniLines(text.toStdString())));

        // The callback holds for the whole process and stays set. Qt Test runs slots in
        // declaration order, so the stderr checks above come before it in a full run; keep that in
        // mind when moving this test.
        iniparser_set_error_callback(Quiet);
        dictionary* raw = iniparser_load("raw.ini");
        dictionary* cleaned = iniparser_load("cleaned.ini");
        // Whatever the line was, the cleaned file has to load.
        QVERIFY(cleaned);
        const QByteArray cleanedText =
            QByteArray::fromStdString(BlankRejectedIniLines(text.toStdString()));
        // A null raw means iniparser gave up on the file. If it loaded, cleaning must not have
        // changed a byte; if not, the line must be emptied but its line end kept, so
        // "[s]\nwords\n" would become "[s]\n\n" and later lines keep their numbers.
        if (raw)
            QCOMPARE(cleanedText, text);
        else
            QCOMPARE(cleanedText, QByteArray("[s]\n\n"));
        if (raw)
            iniparser_freedict(raw);
        iniparser_freedict(cleaned);
    }
};

// Nothing here needs a window, so the guiless main is enough. The .moc include below is needed
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
