#include "actions/removefolder.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

void writeFile(const QString& path, const QByteArray& data = "x")
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// True when path names an entry of any kind, a dangling link included.
bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Makes one folder refuse the removal of its entries, and undoes that again
// when it goes out of scope so the temporary folder can be cleaned up. An
// ordinary user gets a read-only folder; root ignores folder permissions,
// so there the folder is marked immutable, which binds root as well.
class LockedFolder
{
public:
    explicit LockedFolder(const QString& folder) : path(folder)
    {
#if defined(Q_OS_UNIX)
        if (::geteuid() != 0) {
            locked = ::chmod(QFile::encodeName(path).constData(), 0555) == 0;
            how = Permissions;
            return;
        }
#endif
#if defined(Q_OS_LINUX)
        locked = setImmutable(true);
        how = Immutable;
#endif
    }
    ~LockedFolder()
    {
        if (!locked)
            return;
#if defined(Q_OS_UNIX)
        if (how == Permissions)
            ::chmod(QFile::encodeName(path).constData(), 0755);
#endif
#if defined(Q_OS_LINUX)
        if (how == Immutable)
            setImmutable(false);
#endif
    }
    bool isLocked() const
    {
        return locked;
    }

private:
#if defined(Q_OS_LINUX)
    bool setImmutable(bool on)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
#endif

    enum Method
    {
        Permissions,
        Immutable
    };
    QString path;
    Method how = Permissions;
    bool locked = false;
};

} // namespace

class TestRemoveFolder : public QObject
{
    Q_OBJECT

private slots:
    // A game folder as uninstall meets it, with links pointing out of it.
    // Everything inside goes, the folders and files the links point to stay.
    void removesTreeWithoutFollowingLinks_data()
    {
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("relative") << false << "";
        QTest::newRow("absolute") << true << "";
        QTest::newRow("trailing separator") << false << "/";
    }
    void removesTreeWithoutFollowingLinks()
    {
        QFETCH(bool, absolute);
        QFETCH(QString, suffix);
        ScopedWorkDir work;
        writeFile(QStringLiteral("outside/canary.txt"), "keep");
        writeFile(QStringLiteral("outside/sub/deep.txt"), "keep");
        writeFile(QStringLiteral("outside.txt"), "keep");

        writeFile(QStringLiteral("game/kel_client"));
        writeFile(QStringLiteral("game/.hidden"));
        writeFile(QStringLiteral("game/.hiddendir/inner"));
        writeFile(QStringLiteral("game/nick/data/level1/map.bin"));
        writeFile(QStringLiteral("game/nick/scripts/main.lua"));
        QVERIFY(QDir().mkpath(QStringLiteral("game/nick/empty")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("outside.txt")),
                            QStringLiteral("game/link_to_file")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("outside")),
                            QStringLiteral("game/nick/link_to_folder")));
        QVERIFY(QFile::link(QStringLiteral("../outside"), QStringLiteral("game/relative_link")));
        QVERIFY(
            QFile::link(work.filePath(QStringLiteral("nowhere")), QStringLiteral("game/dangling")));
#if defined(Q_OS_UNIX)
        QCOMPARE(::mkfifo("game/nick/pipe", 0600), 0);
#endif

        const QString path =
            (absolute ? work.filePath(QStringLiteral("game")) : QStringLiteral("game")) + suffix;
        QVERIFY(RemoveFolder(path));

        QVERIFY(!present(QStringLiteral("game")));
        QCOMPARE(QDir(QStringLiteral("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral("canary.txt"), QStringLiteral("sub")}));
        QVERIFY(QFileInfo::exists(QStringLiteral("outside/sub/deep.txt")));
        QVERIFY(QFileInfo::exists(QStringLiteral("outside.txt")));
    }

    // When the folder itself is a link, only the link goes: removing "the
    // folder" must not empty the folder it points to.
    void linkedRootLosesOnlyTheLink_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "linked";
        QTest::newRow("trailing separator") << "linked/";
    }
    void linkedRootLosesOnlyTheLink()
    {
        QFETCH(QString, path);
        ScopedWorkDir work;
        writeFile(QStringLiteral("real/canary.txt"), "keep");
        writeFile(QStringLiteral("real/nick/game.kel"), "keep");
        QVERIFY(QFile::link(work.filePath(QStringLiteral("real")), QStringLiteral("linked")));

        QVERIFY(RemoveFolder(path));

        QVERIFY(!present(QStringLiteral("linked")));
        QVERIFY(QFileInfo::exists(QStringLiteral("real/canary.txt")));
        QVERIFY(QFileInfo::exists(QStringLiteral("real/nick/game.kel")));
    }

    // Uninstall of a game the player moved elsewhere and linked back, at
    // its uuid folder or its game folder: the game's files go at the link's
    // target, then the target folder and the link. A link found anywhere
    // else in the tree is removed as an entry and never followed.
    void uninstallFollowsOnlyThePlayersLinks_data()
    {
        QTest::addColumn<QString>("link"); // the player's link, to "moved"
        QTest::newRow("uuid folder moved") << "U1";
        QTest::newRow("game folder moved") << "U1/nick";
        QTest::newRow("nothing moved") << "";
    }
    void uninstallFollowsOnlyThePlayersLinks()
    {
        QFETCH(QString, link);
        ScopedWorkDir work;
        writeFile(QStringLiteral("outside/canary.txt"), "keep");
        const QString game = link.isEmpty() ? QStringLiteral("U1") : QStringLiteral("moved");
        const QString files = link == QStringLiteral("U1/nick") ? game : game + "/nick";
        writeFile(files + QStringLiteral("/game.kel"));
        writeFile(files + QStringLiteral("/scripts/main.lua"));
        if (link != QStringLiteral("U1"))
            QVERIFY(QDir().mkpath(QStringLiteral("U1")));
        if (!link.isEmpty())
            QVERIFY(QFile::link(work.filePath(QStringLiteral("moved")), link));
        writeFile(QStringLiteral("U1/kel_client"));
        // Links inside the game: to a folder and to a file outside it.
        QVERIFY(
            QFile::link(work.filePath(QStringLiteral("outside")), QStringLiteral("U1/nick/data")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("outside/canary.txt")),
                            QStringLiteral("U1/nick/scripts/canary.txt")));

        GameInfo info;
        info.uuid = QStringLiteral("U1");
        info.nickname = QStringLiteral("nick");
        QVERIFY(RemoveGameRoot(info));

        QVERIFY(!present(QStringLiteral("U1")));
        QVERIFY(!present(QStringLiteral("moved")));
        QCOMPARE(QDir(QStringLiteral("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("canary.txt")});
        QCOMPARE(QFile(QStringLiteral("outside/canary.txt")).size(), qint64(4));
    }

    // Paths that name no folder succeed and leave everything as it was.
    void nothingToRemove_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << "missing";
        QTest::newRow("missing below a file") << "file.txt/inner";
        QTest::newRow("file") << "file.txt";
        QTest::newRow("link to a file") << "file_link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("empty path") << "";
    }
    void nothingToRemove()
    {
        QFETCH(QString, path);
        ScopedWorkDir work;
        writeFile(QStringLiteral("file.txt"), "keep");
        QVERIFY(
            QFile::link(work.filePath(QStringLiteral("file.txt")), QStringLiteral("file_link")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("nowhere")), QStringLiteral("dangling")));
        const QStringList before =
            QDir().entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);

        QVERIFY(RemoveFolder(path));

        QCOMPARE(
            QDir().entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
            before);
        QVERIFY(QFileInfo::exists(QStringLiteral("file.txt")));
    }

    void emptyFolder()
    {
        ScopedWorkDir work;
        QVERIFY(QDir().mkdir(QStringLiteral("empty")));
        QVERIFY(RemoveFolder(QStringLiteral("empty")));
        QVERIFY(!present(QStringLiteral("empty")));
    }

    // Folders go first, then files, each in case-sensitive name order; the
    // first entry that cannot go stops everything: it and every entry after
    // it stay, so do the folder itself and the files.
    void stopsAtFirstFailure()
    {
        ScopedWorkDir work;
        writeFile(QStringLiteral("game/B_first/inner.txt"));
        writeFile(QStringLiteral("game/a_locked/inner.txt"));
        writeFile(QStringLiteral("game/c_after/inner.txt"));
        writeFile(QStringLiteral("game/0_file.txt"));
        LockedFolder lock(work.filePath(QStringLiteral("game/a_locked")));
        if (!lock.isLocked())
            QSKIP("this file system offers no way to make a folder refuse removals");

        QVERIFY(!RemoveFolder(QStringLiteral("game")));

        QVERIFY(!present(QStringLiteral("game/B_first")));
        QVERIFY(QFileInfo::exists(QStringLiteral("game/a_locked/inner.txt")));
        QVERIFY(QFileInfo::exists(QStringLiteral("game/c_after/inner.txt")));
        QVERIFY(QFileInfo::exists(QStringLiteral("game/0_file.txt")));
    }
};

QTEST_GUILESS_MAIN(TestRemoveFolder)
#include "tst_removefolder.moc"
