// The settings dialog changes the player's kel_portal.ini through
// IniEditor: only the lines of the keys it sets change, and what it writes
// is read back by the launcher's own reader as the value it meant.
#include "base/inieditor.h"
#include "base/portalsettings.h"
#include "base/settingsfile.h"
#include "support/testenv.h"

#include <QFile>
#include <QTest>

namespace {

// The value start-up takes from the file for the keys the dialog edits.
QString readBack(const QString& section, const QString& key, const QString& text)
{
    // The name is relative, so the file lands in the current directory. Both callers hold a
    // ScopedWorkDir by then.
    QFile file(QStringLiteral("kel_portal.ini"));
    // WriteOnly truncates, so no text of an earlier call remains. A failure returns a marker that
    // no row expects, which makes the caller's comparison fail and show why.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
        return QStringLiteral("<not written>");
    // Closing flushes QFile's buffer. The reader opens the file by name and could otherwise find
    // it empty or cut short.
    file.close();
    PortalSettings settings;
    if (LoadSettingsFile("kel_portal.ini", settings) != 0)
        return QStringLiteral("<not read>");
    const QString name = section.toLower() + QLatin1Char(':') + key.toLower();
    if (name == QLatin1String("web:url"))
        return QString::fromStdString(settings.strWebUrl);
    // The port is held as a number and turned back into text: "8080" becomes 8080, then "8080". A
    // row with a value such as "080" would not compare equal.
    if (name == QLatin1String("web:port"))
        return QString::number(settings.nWebPort);
    if (name == QLatin1String("web:mirrors"))
        return QString::fromStdString(settings.strMirrors);
    if (name == QLatin1String("security:public_key"))
        return QString::fromStdString(settings.strPublicKey);
    // A row for another key needs its own branch above, or this marker is compared with its value
    // and the row fails.
    return QStringLiteral("<not a key the reader takes>");
}

} // namespace

// Qt Test runs each private slot as a test and takes the rows for setValue and refused from the
// slots with the _data suffix.
class TestIniEditor : public QObject
{
    Q_OBJECT

private slots:
    void setValue_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("after");

        QTest::newRow("comments and other keys kept, value replaced")
            << "; where the games come from\n[portal]\nlog = my.log\n\n[web]\n# the test box\n"
               "url = http://old.example ; moved in May\nport = 80\n"
            << "web"
            << "url"
            << "http://new.example"
            << "; where the games come from\n[portal]\nlog = my.log\n\n[web]\n# the test box\n"
               "url = http://new.example ; moved in May\nport = 80\n";
        // The new line goes directly under url, not just before [portal], so the blank line and
        // the comment stay below it.
        QTest::newRow("key added to an existing section, after its last key")
            << "[web]\nurl = http://a\n\n; end of web\n[portal]\nlog = a.log\n"
            << "web"
            << "port"
            << "8080"
            << "[web]\nurl = http://a\nport = 8080\n\n; end of web\n[portal]\nlog = a.log\n";
        QTest::newRow("section added at the end")
            << "[portal]\nlog = a.log\n"
            << "security"
            << "public_key"
            << "AAAA"
            << "[portal]\nlog = a.log\n\n[security]\npublic_key = AAAA\n";
        // With nothing before it, the new section gets no blank line ahead of its header, unlike
        // in the row above.
        QTest::newRow("empty file") << ""
                                    << "web"
                                    << "url"
                                    << "http://a"
                                    << "[web]\nurl = http://a\n";
        QTest::newRow("value with ; is quoted")
            << "[web]\nurl = http://a\n"
            << "web"
            << "mirrors"
            << "http://b;http://c"
            << "[web]\nurl = http://a\nmirrors = \"http://b;http://c\"\n";
        QTest::newRow("value with # and a double quote takes single quotes")
            << "[web]\n"
            << "web"
            << "url"
            << "http://a/#\"x"
            << "[web]\nurl = 'http://a/#\"x'\n";
        QTest::newRow("section and key in other letter case") << "[WEB]\nURL = http://a\n"
                                                              << "web"
                                                              << "url"
                                                              << "http://b"
                                                              << "[WEB]\nURL = http://b\n";
        QTest::newRow("the later of two lines is the one that counts")
            << "[web]\nurl = http://a\nurl = http://b\n"
            << "web"
            << "url"
            << "http://c"
            << "[web]\nurl = http://a\nurl = http://c\n";
        // Neither url above [web] may be taken for the wanted one. [web] has none of its own, so a
        // line is added after port.
        QTest::newRow("same key in another section and before any section untouched")
            << "url = top\n[portal]\nurl = p\n[web]\nport = 81\n"
            << "web"
            << "url"
            << "http://w"
            << "url = top\n[portal]\nurl = p\n[web]\nport = 81\nurl = http://w\n";
        // The value runs over two physical lines. Replacing just the first would leave "/b" behind
        // as a stray line. The indent stays.
        QTest::newRow("a continued line is replaced whole")
            << "[web]\n  url = http://a\\\n/b\nport = 1\n"
            << "web"
            << "url"
            << "http://c"
            << "[web]\n  url = http://c\nport = 1\n";
        QTest::newRow("CRLF line ends kept") << "[web]\r\nurl = http://a\r\n"
                                             << "web"
                                             << "port"
                                             << "81"
                                             << "[web]\r\nurl = http://a\r\nport = 81\r\n";
        // A line break has to go in before the new key, and the text still ends without one.
        QTest::newRow("no line end at the end of the file") << "[web]\nurl = http://a"
                                                            << "web"
                                                            << "port"
                                                            << "81"
                                                            << "[web]\nurl = http://a\nport = 81";
    }
    void setValue()
    {
        QFETCH(QString, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, after);
        ScopedWorkDir work;

        IniEditor editor(before);
        QVERIFY(editor.setValue(section, key, value));
        QCOMPARE(editor.text(), after);
        QCOMPARE(editor.value(section, key), value);
        // The launcher's reader takes exactly the value written.
        QCOMPARE(readBack(section, key, editor.text()), value);
        // Setting it again changes nothing more.
        QVERIFY(editor.setValue(section, key, value));
        // For the rows that add a key, the second call must find the line the first one added, not
        // append another.
        QCOMPARE(editor.text(), after);
    }

    // A value no line can carry to the reader is refused whole.
    void refused_data()
    {
        QTest::addColumn<QString>("value");
        // Written as it is, the part after the break would become a port line of its own.
        QTest::newRow("line break") << "http://a\nport = 1";
        QTest::newRow("both quotes and a ;") << "a'b\";c";
        // Plain letters need no quoting, so the length alone is the reason to refuse.
        QTest::newRow("longer than the reader keeps") << QString(1200, QLatin1Char('a'));
    }
    void refused()
    {
        QFETCH(QString, value);
        const QString before = QStringLiteral("[web]\nurl = http://a ; note\n");
        IniEditor editor(before);
        QVERIFY(!editor.setValue(QStringLiteral("web"), QStringLiteral("url"), value));
        // url has a line to replace and mirrors would need a new one, so both ways of writing must
        // refuse.
        QVERIFY(!editor.setValue(QStringLiteral("web"), QStringLiteral("mirrors"), value));
        QCOMPARE(editor.text(), before);
    }

    // Removing a key takes every line of it in its section and nothing else:
    // an empty public_key line would refuse every library.
    void remove()
    {
        ScopedWorkDir work;
        IniEditor editor(QStringLiteral("[security]\npublic_key = A\n; keep me\npublic_key = B\n"
                                        "[other]\npublic_key = C\n"));
        // The letter case differs from the file's on purpose: A and B must still go, while C stays
        // under [other].
        editor.remove(QStringLiteral("Security"), QStringLiteral("PUBLIC_KEY"));
        QCOMPARE(editor.text(), QStringLiteral("[security]\n; keep me\n[other]\npublic_key = C\n"));
        // A null string means the key is absent; isEmpty() would also accept a line left with no
        // value.
        QVERIFY(editor.value(QStringLiteral("security"), QStringLiteral("public_key")).isNull());
        // QString compares null and empty as equal, so this checks that the reader ends up with no
        // key, and not with C from [other].
        QCOMPARE(readBack(QStringLiteral("security"), QStringLiteral("public_key"), editor.text()),
                 QString());
    }
};

QTEST_MAIN(TestIniEditor)
#include "tst_inieditor.moc"
