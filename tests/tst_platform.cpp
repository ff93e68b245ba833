/*
 * Checks the platform codes and their names, the platform the build detects, the rule for folder
 * names and the local and server paths of a game. Table-driven checks come in pairs: QtTest calls
 * the _data slot to fill the rows, then runs the slot of the same name once per row. Paths are
 * compared as plain strings, so the test itself creates no files.
 */
#include "base/platform.h"
#include "library/gamepaths.h"

#include <QTest>

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void platformName_data()
    {
        // QFETCH looks the columns up by name and type, so these declarations and the fetches in
        // the paired slot have to change together.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("unknown") << 0 << "unknown";
        QTest::newRow("windows") << 1 << "windows";
        QTest::newRow("linux") << 2 << "linux";
        QTest::newRow("mac") << 3 << "mac";
        // 4 and -1 lie just outside the codes 0 to 3 and must give "unknown" too.
        QTest::newRow("past the end") << 4 << "unknown";
        QTest::newRow("negative") << -1 << "unknown";
    }
    void platformName()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        QCOMPARE(QString::fromLatin1(PlatformName(code)), name);
    }

    // On a system that is neither Linux nor Windows both branches drop out and the slot passes
    // without a check.
    void runningSystem()
    {
#if defined(Q_OS_LINUX)
        QCOMPARE(CurrentPlatform(), Platform::Linux);
        QCOMPARE(ClientProgramName(), QStringLiteral("kel_client"));
#elif defined(Q_OS_WIN)
        QCOMPARE(CurrentPlatform(), Platform::Windows);
        QCOMPARE(ClientProgramName(), QStringLiteral("kel_client.exe"));
#endif
    }

    void folderNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "3f2a-77" << true;
        QTest::newRow("nested") << "a/b" << false;
        QTest::newRow("nested with backslash") << "a\\b" << false;
        QTest::newRow("trailing slash") << "nest/" << false;
        QTest::newRow("control character") << "a\tb" << false;
        QTest::newRow("delete character") << "a\x7f" << false;
        QTest::newRow("line break") << "a\nb" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot component") << "a/./b" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("parent inside") << "a/../b" << false;
        QTest::newRow("parent with backslash") << "a\\..\\b" << false;
        // Two dots are refused as a whole name but accepted inside a longer one.
        QTest::newRow("dots in a name") << "a..b" << true;
        QTest::newRow("absolute") << "/etc" << false;
        QTest::newRow("backslash root") << "\\etc" << false;
        QTest::newRow("drive") << "C:game" << false;
        // The length 3 keeps the character behind the NUL; without it the text would end at "a".
        QTest::newRow("nul") << QString::fromUtf16(u"a\0b", 3) << false;
    }
    void folderNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(GamePaths::IsSafeFolderName(name), safe);
    }

    void gamePaths()
    {
        GameInfo game;
        game.uuid = QStringLiteral("U1");
        game.nickname = QStringLiteral("nick");
        QCOMPARE(GamePaths::GameFolder(game), QStringLiteral("U1/nick"));
        QCOMPARE(GamePaths::ManifestPath(game), QStringLiteral("U1/nick/patch.db"));
        QCOMPARE(GamePaths::MarkerPath(game), QStringLiteral("U1/nick/game.kel"));
        QCOMPARE(GamePaths::ScriptsFolder(game), QStringLiteral("U1/nick/scripts"));
        // The client program lies one level up, beside the game's folder.
        QCOMPARE(GamePaths::ClientProgram(game), QStringLiteral("U1/") + ClientProgramName());
        QCOMPARE(GamePaths::GameFileLocalPath(game, QStringLiteral("data/a.pak")),
                 QStringLiteral("U1/nick/data/a.pak"));
        QCOMPARE(GamePaths::GameFileServerPath(game, QStringLiteral("data/a.pak")),
                 QStringLiteral("nick/data/a.pak"));
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
