// kel_publish, run as a process: the tree it writes, what it refuses, and
// what an update touches.
#include "support/disktree.h"
#include "support/publishtools.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "testpaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace PublishTools;

using Setup = std::function<void(const QString& source)>;
// Lets a QtTest data column carry a function, so each row can bring its own way of spoiling the
// source. The macro has to stand outside any namespace and before the first addColumn<Setup>.
Q_DECLARE_METATYPE(Setup)

namespace {

const QString kAlphaUuid = QStringLiteral("0a1b2c3d-alpha");
const QString kBetaUuid = QStringLiteral("0a1b2c3d-beta");

// A valid content folder: game alpha on linux and mac with an icon, a
// description and an editable pattern; game beta with a marker of its own;
// one client build.
void writeSource(const QString& source)
{
    WriteGameIni(source, QStringLiteral("alpha"),
                 {QStringLiteral("title = Alpha Game"), QStringLiteral("uuid = ") + kAlphaUuid,
                  QStringLiteral("description = about.txt"), QStringLiteral("icon = art/icon.png"),
                  QStringLiteral("major = 2"), QStringLiteral("minor = 5"),
                  QStringLiteral("platforms = linux, mac"),
                  QStringLiteral("editable = config/*.cfg")});
    WriteFile(source + "/games/alpha/about.txt", "First line\n  second line\n");
    // The explicit length is needed because the bytes contain a NUL, at which a plain literal
    // would end. It also lets a test see that the icon reaches the library whole.
    WriteFile(source + "/games/alpha/art/icon.png", QByteArray("\x89PNG\r\n\x1a\n\0icon", 13));
    WriteFile(source + "/games/alpha/files/data/a.txt", "alpha data");
    WriteFile(source + "/games/alpha/files/data/b.bin", QByteArray(3000, 'b'));
    WriteFile(source + "/games/alpha/files/config/user.cfg", "volume=3");
    WriteFile(source + "/games/alpha/files/config/deep/other.cfg", "not editable");

    // beta leaves out version, platforms, icon and description, so the tests can see the defaults:
    // version 1.0 and all three platforms.
    WriteGameIni(source, QStringLiteral("beta"),
                 {QStringLiteral("title = Beta"), QStringLiteral("uuid = ") + kBetaUuid});
    WriteFile(source + "/games/beta/files/readme.txt", "beta");

    WriteFile(source + "/clients/client_linux_2_5/kel_client", "client program");
    WriteFile(source + "/clients/client_linux_2_5/lib/libengine.so", "engine");
}

// beta's own marker, written by the tool itself from another source.
QByteArray markerFor(const QString& uuid)
{
    // Publishes a game without any files, so the marker is one the tool generated, and returns its
    // bytes before the scratch folder is deleted. A failure ends the whole test program, since
    // callers use the result directly.
    QTemporaryDir scratch;
    const QString source = scratch.filePath(QStringLiteral("source"));
    WriteGameIni(source, QStringLiteral("m"),
                 {QStringLiteral("title = M"), QStringLiteral("uuid = ") + uuid});
    // The files folder must exist even when it is empty, or the publish is refused.
    QDir().mkpath(source + QStringLiteral("/games/m/files"));
    const Run run = Publish(source, scratch.filePath(QStringLiteral("out")));
    QFile marker(scratch.filePath(QStringLiteral("out/current/m/game.kel")));
    if (run.exitCode != 0 || !marker.open(QIODevice::ReadOnly))
        qFatal("could not make a marker: %s", qPrintable(run.err));
    return marker.readAll();
}

// Tells whether two paths are the same file on disk rather than equal copies. stat follows links,
// so a path through the served link gives the inode inside the current tree. A path that cannot be
// read gives 0, so two missing files look alike.
quint64 inode(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Searches the whole output, subfolders included, for names with the prefix of the tool's
// temporary files.
QStringList temporaryLeftovers(const QString& output)
{
    QStringList found;
    for (const QString& path : Snapshot(output).keys()) {
        if (path.contains(QLatin1String(".kel_publish-")))
            found << path;
    }
    return found;
}

// Makes a symbolic link at the second path, creating its parent folders first. The target need not
// exist, which the broken link row uses, but a file already at the second path makes the call
// fail.
void link(const QString& target, const QString& at)
{
    QDir().mkpath(QFileInfo(at).path());
    if (!QFile::link(target, at))
        qFatal("could not link %s", qPrintable(at));
}

// --- An update seen by readers -------------------------------------------
//
// Version v of a content folder: game alpha with 30 data files of which a
// third change from one version to the next, a file that exists only in
// this version, a path that is a file in even versions and a folder in odd
// ones, and a client build that changes every time. No two versions share
// a manifest or a library.
const QString kClient = QStringLiteral("client_linux_1_0");

QByteArray dataFile(int k, int version)
{
    // Worked through for k = 1: version 3 gives (3 - 1) % 3 = 2, so the file last changed in
    // version 1; version 4 gives 0, so it changes there. Adding 3 handles version < k, where %
    // yields a negative result: version 0 gives -1, then 2, and the label -2.
    const int changedIn = version - ((version - k) % 3 + 3) % 3; // last version that changed it
    // The bulk depends on k alone and the number at the end on the version, so an update mostly
    // keeps the size and the digest tells the contents apart.
    return QByteArray(32 * 1024, char('a' + k % 26)) + QByteArray::number(changedIn);
}

void writeVersion(const QString& source, int version)
{
    // Starts from nothing, so that the previous version's extra file and its form of "swap" are
    // gone rather than mixed with the new ones.
    QDir(source).removeRecursively();
    WriteGameIni(source, QStringLiteral("alpha"),
                 {QStringLiteral("title = Alpha"), QStringLiteral("uuid = ") + kAlphaUuid,
                  QStringLiteral("platforms = linux")});
    const QString files = source + "/games/alpha/files/";
    for (int k = 0; k < 30; ++k)
        WriteFile(files + QStringLiteral("data/f%1.bin").arg(k), dataFile(k, version));
    WriteFile(files + "version.txt", QByteArray::number(version));
    WriteFile(files + QStringLiteral("extra/only-%1.txt").arg(version), "only now");
    // Version 1 has the folder swap with a file in it, version 2 a file named swap. Each update
    // therefore has to turn one into the other.
    if (version % 2)
        WriteFile(files + "swap/inner.txt", "a folder now");
    else
        WriteFile(files + "swap", "a file now");
    WriteFile(source + "/clients/" + kClient + "/kel_client",
              "client build " + QByteArray::number(version));
}

// The first two columns of each row of a query; none when it fails.
QList<QPair<QString, QString>> pathsAndDigests(const QString& database, const QString& sql)
{
    QList<QPair<QString, QString>> rows;
    // value() gives an empty string for a column that is not there, so a short row becomes a
    // mismatch later instead of an assertion here.
    for (const QStringList& columns : PublishTools::QueryColumns(database, sql))
        rows.append({columns.value(0), columns.value(1)});
    return rows;
}

// A manifest has one row per file and platform; DISTINCT makes a file that is the same on several
// platforms count once.
const QString kManifestRows = QStringLiteral("SELECT DISTINCT filepath, crc FROM files");
const QString kClientRows = QStringLiteral("SELECT filepath, crc FROM clients");

// The version the tree at served is, when it is exactly one publish:
// every row of its library and manifest matches its file, and alpha holds
// no file its manifest does not list. -1 and the reason otherwise.
int servedVersion(const QString& served, QString* why)
{
    // Manifest paths are relative to the game's folder, while library paths start at the served
    // root. That is why the two loops below build their paths differently.
    const auto game = pathsAndDigests(served + "/alpha/patch.db", kManifestRows);
    const auto clients = pathsAndDigests(served + "/library.db", kClientRows);
    if (game.isEmpty() || clients.isEmpty()) {
        *why = QStringLiteral("no manifest or no library");
        return -1;
    }
    // The manifest does not list itself, so it is entered by hand; otherwise the search for
    // unlisted files would report it.
    QSet<QString> listed{QStringLiteral("patch.db")};
    for (const auto& row : game) {
        listed << row.first;
        if (Md5(TestDb::ReadFile(served + "/alpha/" + row.first)) != row.second) {
            *why = QStringLiteral("alpha/%1 does not match its manifest").arg(row.first);
            return -1;
        }
    }
    for (const auto& row : clients) {
        if (Md5(TestDb::ReadFile(served + "/" + row.first)) != row.second) {
            *why = QStringLiteral("%1 does not match the library").arg(row.first);
            return -1;
        }
    }
    // The opposite direction of the first loop: a file on disk without a row means that something
    // of another version was left in the tree. Folders are passed over because the manifest lists
    // files only.
    for (const QString& path : Snapshot(served + "/alpha").keys()) {
        if (!QFileInfo(served + "/alpha/" + path).isDir() && !listed.contains(path)) {
            *why = QStringLiteral("alpha/%1 is not in the manifest").arg(path);
            return -1;
        }
    }
    // version.txt has its own manifest row and was matched against it above, so its number can
    // stand for the tree as a whole.
    return TestDb::ReadFile(served + "/alpha/version.txt").toInt();
}

// OUTPUT holds the link and complete trees only: nothing unfinished and no
// temporary file anywhere.
QStringList leftovers(const QString& output)
{
    // Names permitted at the top of OUTPUT: the link, the numbered trees and the record of source
    // digests. The pattern is anchored at both ends, so "tree-3.tmp" would be reported.
    static const QRegularExpression ours(QStringLiteral("^(current|tree-[0-9]+|source-digests)$"));
    QStringList found = temporaryLeftovers(output);
    // Hidden and System are needed to see dot files and broken links, which QDir leaves out by
    // default and which an interrupted run could leave.
    for (const QString& name : QDir(output).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot)) {
        if (!ours.match(name).hasMatch())
            found << name;
    }
    return found;
}

// A GET through kel_serve, body only when the whole announced length came.
// Plain blocking sockets: it runs on a thread without an event loop.
bool fetch(quint16 port, const QString& path, QByteArray* body)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds for each send or receive. Without a limit a stalled server would block the
    // reader thread, and stop() would wait for it without end.
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The slash is exempt from the encoding so that folders in the path stay folders. "Connection:
    // close" makes the server end the stream after its answer, which is what ends the receive
    // loop.
    const QByteArray request = "GET /" + QUrl::toPercentEncoding(path, "/") +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    QByteArray data;
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; by default the
    // signal SIGPIPE would end the test program. A request sent only in part counts as a failure.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[64 * 1024];
        ssize_t got;
        // The loop ends on 0, when the server closed, and on -1, for a timeout or an error. It
        // cannot tell a whole answer from a cut one; the length check at the end does that.
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            data.append(buffer, int(got));
    }
    ::close(fd);
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0 || !data.startsWith("HTTP/1.1 200"))
        return false;
    static const QRegularExpression length(QStringLiteral("(?i)\r\nContent-Length: *([0-9]+)"));
    // Two bytes past the header's end are kept so that the last header line has its line end. The
    // pattern begins with a line end and therefore matches a header, not the status line.
    const QRegularExpressionMatch match = length.match(QString::fromLatin1(data.left(end + 2)));
    *body = data.mid(end + 4);
    // An answer that announces 100 bytes and brings 60 gives false, although body has been filled
    // by then. Callers may use the body only after true.
    return match.hasMatch() && match.captured(1).toLongLong() == body->size();
}

// Checks the served library and manifest against their files over HTTP,
// again and again, until stopped. A check counts when the library and the
// manifest read after the files are the ones read before them (a switch
// in between makes both differ, since no two versions share them).
class Reader
{
public:
    Reader(quint16 serverPort, const QString& scratchFolder)
        : port(serverPort), scratch(scratchFolder)
    {
        // Started in the constructor's body, when the other members are set up, since run() uses
        // them at once.
        thread = std::thread([this] { run(); });
    }
    // A failing QVERIFY returns from the test early. Destroying a std::thread that is still
    // joinable would end the program, so the destructor has to join it.
    ~Reader() { stop(); }
    void stop()
    {
        // A second call does no harm: after the first join the thread is no longer joinable. The
        // explicit call in a test is thus followed by the one from the destructor.
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    int checks() const { return counted; }
    // Call this after stop() only. The list has no lock and the thread appends to it while it
    // runs; the counter is atomic and may be read at any time.
    QStringList faults() const { return found; }

private:
    QList<QPair<QString, QString>> rows(const QByteArray& database, const QString& sql)
    {
        // SQLite needs a file, so the bytes received go to one fixed scratch path. Each call
        // overwrites the one before, which works because only the reader thread comes here and the
        // rows are read out at once.
        const QString path = scratch + "/read.db";
        WriteFile(path, database);
        return pathsAndDigests(path, sql);
    }

    void run()
    {
        while (!stopping) {
            QByteArray library, manifest, again, manifestAgain;
            // Both databases must be served at every moment, during a switch too, so failing to
            // get either is a fault straight away and needs no second look.
            if (!fetch(port, "library.db", &library) || !fetch(port, "alpha/patch.db", &manifest)) {
                found << QStringLiteral("library or manifest not served");
                continue;
            }
            QStringList wrong;
            // Mismatches are put aside at first. If the tree is switched halfway through, files of
            // the new tree are compared with digests of the old one, and such a round says
            // nothing.
            auto check = [&](const QString& path, const QString& md5) {
                QByteArray body;
                if (!fetch(port, path, &body))
                    wrong << path + " not served whole";
                else if (Md5(body) != md5)
                    wrong << path + " does not match";
            };
            for (const auto& row : rows(library, kClientRows))
                check(row.first, row.second);
            for (const auto& row : rows(manifest, kManifestRows))
                check("alpha/" + row.first, row.second);
            // A failure here only drops the round; the next one begins with the same two requests
            // and records the fault if it lasts.
            if (!fetch(port, "library.db", &again) ||
                !fetch(port, "alpha/patch.db", &manifestAgain))
                continue;
            if (again != library || manifestAgain != manifest)
                continue; // switched meanwhile
            ++counted;
            // Reached only when both databases were the same before and after the files were read,
            // so a mismatch belongs to one single tree.
            found << wrong;
        }
    }

    const quint16 port;
    const QString scratch;
    std::atomic<bool> stopping{false};
    std::atomic<int> counted{0};
    QStringList found;
    std::thread thread;
};

// Opens OUTPUT/current/library.db and reads its header again and again
// until stopped, as a web server does for each request: a moment without
// the link or the file counts as a miss.
class LibraryPoller
{
public:
    explicit LibraryPoller(const QString& output)
        : path(QFile::encodeName(output + "/current/library.db"))
    {
        thread = std::thread([this] { run(); });
    }
    ~LibraryPoller() { stop(); }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    long checks() const { return counted; }
    long misses() const { return missed; }

private:
    void run()
    {
        while (!stopping) {
            char header[16] = {};
            // The path leads through the link and is resolved again on each open, so the poller
            // moves to the new tree as soon as the link does.
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            // The SQLite header string is 15 characters long; the 16th byte compared is the
            // literal's own terminating zero, which the file format has as well. A short read
            // counts as a miss too.
            const bool whole = fd >= 0 && ::read(fd, header, sizeof header) == sizeof header &&
                               std::memcmp(header, "SQLite format 3", 16) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!whole)
                ++missed;
            ++counted;
        }
    }

    const QByteArray path;
    std::atomic<bool> stopping{false};
    std::atomic<long> counted{0};
    std::atomic<long> missed{0};
    std::thread thread;
};

// Every moment OUTPUT/current stopped existing, however short: the link
// removed or renamed away (inotify sees each, where a poller may miss it).
// Renaming a new link over it is none of these.
class CurrentWatch
{
public:
    explicit CurrentWatch(const QString& output)
    {
        // Non-blocking, so that gaps() can empty the queue and return when nothing is left instead
        // of waiting for the next event.
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The folder is watched, not the link, because removing or renaming an entry is an event
        // of the folder that holds it. Events for other names arrive too and are filtered out by
        // name in gaps().
        if (fd < 0 || ::inotify_add_watch(fd, QFile::encodeName(output).constData(),
                                          IN_DELETE | IN_MOVED_FROM) < 0)
            qFatal("cannot watch %s", qPrintable(output));
    }
    ~CurrentWatch() { ::close(fd); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    CurrentWatch(const CurrentWatch&) = delete;
    CurrentWatch& operator=(const CurrentWatch&) = delete;

    // The events seen on "current" since the last call ("overflow" when
    // some were lost).
    QStringList gaps()
    {
        QStringList found;
        // The kernel packs event structures into this buffer, and they are read in place; a plain
        // char array need not have the alignment they require.
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The overflow event carries no name, so it has to be tested before the name is
                // looked at. It is reported because a lost event could have been a gap.
                if (event->mask & IN_Q_OVERFLOW)
                    found << QStringLiteral("overflow");
                else if (event->len > 0 && std::strcmp(event->name, "current") == 0)
                    found << ((event->mask & IN_DELETE) ? QStringLiteral("removed")
                                                        : QStringLiteral("renamed away"));
                // Events differ in length: a fixed part, then a name padded to len bytes. Stepping
                // by the fixed size alone would land inside the name.
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
        return found;
    }

private:
    int fd = -1;
};

// Sorted as text, so "tree-10" comes before "tree-2". Tests that compare the names stay below ten
// trees; the one that makes more looks only at the size.
QStringList treeNames(const QString& output)
{
    return QDir(output).entryList({"tree-*"}, QDir::Dirs, QDir::Name);
}

// Sets the access and modification times to the given number of seconds ago. The change time
// cannot be set this way; the kernel moves it to the present.
void age(const QString& path, qint64 seconds)
{
    const timespec then[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), then, 0) != 0)
        qFatal("cannot age %s", qPrintable(path));
}

} // namespace

class TestPublish : public QObject
{
    Q_OBJECT

private slots:
    void writesLibraryManifestsAndFiles();
    void rejectsBadSource_data();
    void rejectsBadSource();
    void refusesOutputItDidNotWrite();
    void updateCopiesOnlyChangedFiles();
    void fileAndFolderMaySwapPlaces();
    void killedPublishLeavesOldOrNew();
    void servedLibraryNeverMissing_data();
    void servedLibraryNeverMissing();
    void retiredTreesArePrunedAfterGrace_data();
    void retiredTreesArePrunedAfterGrace();
    void flatLayoutBecomesFirstTree();
    void republishTrustsOnlyUntouchedFiles_data();
    void republishTrustsOnlyUntouchedFiles();
    void firstPublishReadsEachSourceByteOnce();
};

void TestPublish::writesLibraryManifestsAndFiles()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    // The marker holds the uuid in capitals while the ini has it in small letters: the publish
    // must accept the pair as the same game. It also makes the bytes differ from a marker
    // generated for beta.
    const QByteArray betaMarker = markerFor(kBetaUuid.toUpper());
    WriteFile(source + "/games/beta/files/game.kel", betaMarker);
    // A link that stays inside SOURCE is published as the file it names.
    link(source + "/games/alpha/files/data/a.txt", source + "/games/alpha/files/linked.txt");

    const Run run = Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    // Ten files: five of alpha with the link, its generated marker, two of beta and two of the
    // client build. The contents written by the test add up to 3064 bytes; the other 16384 are the
    // two markers. The manifests and the library are not counted.
    QVERIFY2(run.out.contains("10/10 files, 19448/19448 bytes done"), qPrintable(run.out));
    // The server's root is a link to the tree, and the last line names it.
    const QString served = Served(output);
    // isSymLink looks at the link itself and isDir follows it, so together they say that the link
    // leads to an existing folder.
    QVERIFY(QFileInfo(served).isSymLink() && QFileInfo(served).isDir());
    QCOMPARE(run.out.trimmed().split('\n').last(), "serve " + served);

    const QString library = served + "/library.db";
    // typeof is asked because beta has neither icon nor description: the columns must still hold a
    // blob, not NULL.
    QCOMPARE(QueryRows(library, "SELECT title, uuid, nickname, kel_major_version, "
                                "kel_minor_version, typeof(icon), typeof(description) "
                                "FROM games ORDER BY nickname"),
             QStringList({"Alpha Game|" + kAlphaUuid + "|alpha|2|5|blob|blob",
                          "Beta|" + kBetaUuid + "|beta|1|0|blob|blob"}));
    QCOMPARE(QueryRows(library, "SELECT hex(icon), description FROM games WHERE nickname='alpha'"),
             QStringList(
                 QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\n\0icon", 13).toHex().toUpper()) +
                 "|First line\n  second line\n"));
    QCOMPARE(QueryRows(library, "SELECT name, filepath, crc, size FROM clients ORDER BY filepath"),
             QStringList(
                 {"client_linux_2_5|client_linux_2_5/kel_client|" + Md5("client program") + "|14",
                  "client_linux_2_5|client_linux_2_5/lib/libengine.so|" + Md5("engine") + "|6"}));

    // One files row per file and platform, the generated marker included.
    const QString manifest = served + "/alpha/patch.db";
    const QStringList files = QueryRows(manifest, "SELECT filepath, crc, size, platform FROM files "
                                                  "ORDER BY platform, filepath");
    // Six files, the marker among them, times two platforms. The order is by platform first, so
    // the row checked next is the first path of platform 2, which is linux here.
    QCOMPARE(files.size(), 12);
    QCOMPARE(files.first(), "config/deep/other.cfg|" + Md5("not editable") + "|12|2");
    QVERIFY(files.contains("data/b.bin|" + Md5(QByteArray(3000, 'b')) + "|3000|3"));
    QVERIFY(files.contains("linked.txt|" + Md5("alpha data") + "|10|2"));
    QFile generated(served + "/alpha/game.kel");
    // The generated marker's content is not known in advance, so its digest and size are taken
    // from the served file and looked up in the manifest.
    QVERIFY(generated.open(QIODevice::ReadOnly));
    QVERIFY(files.contains("game.kel|" + Md5(generated.readAll()) + "|" +
                           QString::number(generated.size()) + "|3"));
    QCOMPARE(QueryRows(served + "/alpha/game.kel", "SELECT uuid FROM settings"),
             QStringList(kAlphaUuid));
    // "*" does not reach into subfolders.
    QCOMPARE(QueryRows(manifest, "SELECT filepath, platform FROM editable ORDER BY platform"),
             QStringList({"config/user.cfg|2", "config/user.cfg|3"}));

    // beta keeps the marker of its source, on all three platforms by default.
    QCOMPARE(
        QueryRows(served + "/beta/patch.db",
                  "SELECT filepath, crc, platform FROM files WHERE filepath='game.kel'"),
        QStringList({"game.kel|" + Md5(betaMarker) + "|1", "game.kel|" + Md5(betaMarker) + "|2",
                     "game.kel|" + Md5(betaMarker) + "|3"}));

    const QMap<QString, QByteArray> tree = Snapshot(served);
    QCOMPARE(tree.value("alpha/data/b.bin"), QByteArray(3000, 'b'));
    QCOMPARE(tree.value("alpha/linked.txt"), QByteArray("alpha data"));
    QCOMPARE(tree.value("beta/game.kel"), betaMarker);
    QCOMPARE(tree.value("client_linux_2_5/lib/libengine.so"), QByteArray("engine"));
    // The description lies outside the files folder: its text goes into the library and the file
    // itself is not published.
    QVERIFY(!tree.contains("alpha/about.txt"));
    QCOMPARE(temporaryLeftovers(output), QStringList());
}

void TestPublish::rejectsBadSource_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("file");    // the message names this path
    QTest::addColumn<QString>("problem"); // and says this

    // The lines are captured by value because the function runs later, when the slot that built
    // the row has returned. It replaces alpha's game.ini and leaves the rest of the valid source
    // alone, so one thing is wrong at a time.
    auto ini = [](const QStringList& lines) {
        return Setup([lines](const QString& source) {
            WriteGameIni(source, QStringLiteral("alpha"), lines);
        });
    };
    const QString uuid = QStringLiteral("uuid = ") + kAlphaUuid;
    const QString title = QStringLiteral("title = Alpha Game");

    QTest::newRow("missing uuid") << ini({title}) << "games/alpha/game.ini"
                                  << "has no uuid";
    QTest::newRow("missing title") << ini({uuid}) << "games/alpha/game.ini"
                                   << "has no title";
    // The same uuid in capitals must clash. The message names gamma's ini as the file at fault and
    // alpha's as the earlier user.
    QTest::newRow("duplicate uuid, other case") << Setup([](const QString& source) {
        WriteGameIni(source, "gamma", {"title = G", "uuid = " + kAlphaUuid.toUpper()});
        WriteFile(source + "/games/gamma/files/x", "x");
    }) << "games/gamma/game.ini"
                                                << "is also used by";
    QTest::newRow("uuid with a slash") << ini({title, "uuid = a/b"}) << "games/alpha/game.ini"
                                       << "not a plain folder name";
    QTest::newRow("uuid ..") << ini({title, "uuid = .."}) << "games/alpha/game.ini"
                             << "not a plain folder name";
    QTest::newRow("nickname with #") << Setup([](const QString& source) {
        WriteGameIni(source, "bad#nick", {"title = B", "uuid = u-bad"});
        WriteFile(source + "/games/bad#nick/files/x", "x");
    }) << "games/bad#nick"
                                     << "not a plain folder name";
    QTest::newRow("nickname of a client build") << Setup([](const QString& source) {
        WriteGameIni(source, "client_linux_1_0", {"title = B", "uuid = u-client"});
        WriteFile(source + "/games/client_linux_1_0/files/x", "x");
    }) << "games/client_linux_1_0"
                                                << "not a plain folder name";
    QTest::newRow("nickname of the objects folder") << Setup([](const QString& source) {
        WriteGameIni(source, "Objects", {"title = O", "uuid = u-objects"});
        WriteFile(source + "/games/Objects/files/x", "x");
    }) << "games/Objects"
                                                    << "objects by digest";
    // On Linux the backslash is an ordinary character, so this is one file in the files folder,
    // named "..\escape.txt". A Windows client would read the same path as leading to the parent
    // folder.
    QTest::newRow("file path with ..") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/files/..\\escape.txt", "x");
    }) << "games/alpha/files/..\\escape.txt"
                                       << "\"..\"";
    QTest::newRow("icon path with ..")
        << ini({title, uuid, "icon = ../../outside.png"}) << "games/alpha/game.ini"
        << "\"..\"";
    QTest::newRow("editable pattern with ..")
        << ini({title, uuid, "editable = ../*.cfg"}) << "games/alpha/game.ini"
        << "\"..\"";
    // The target lies in the test's own work folder, just beside SOURCE, and does exist. The
    // refusal is thus for leaving SOURCE and not for a broken link.
    QTest::newRow("file link leaving SOURCE") << Setup([](const QString& source) {
        WriteFile(source + "/../secret.txt", "secret");
        link(source + "/../secret.txt", source + "/games/alpha/files/evil.txt");
    }) << "games/alpha/files/evil.txt"
                                              << "leaves SOURCE";
    QTest::newRow("folder link leaving SOURCE") << Setup([](const QString& source) {
        link(QDir::tempPath(), source + "/games/alpha/files/data/tmp");
    }) << "games/alpha/files/data/tmp"
                                                << "leaves SOURCE";
    // The real icon is removed first, because a link cannot be made where a file already stands.
    QTest::newRow("icon link leaving SOURCE") << Setup([](const QString& source) {
        WriteFile(source + "/../outside.png", "png");
        QFile::remove(source + "/games/alpha/art/icon.png");
        link(source + "/../outside.png", source + "/games/alpha/art/icon.png");
    }) << "games/alpha/art/icon.png"
                                              << "leaves SOURCE";
    QTest::newRow("broken link") << Setup([](const QString& source) {
        link(source + "/nothing-here", source + "/games/alpha/files/dangling");
    }) << "games/alpha/files/dangling"
                                 << "broken link";
    // The link leads back to a folder above itself, so a walk that followed it would go through
    // data/again/data/again without end.
    QTest::newRow("link loop") << Setup([](const QString& source) {
        link(source + "/games/alpha/files", source + "/games/alpha/files/data/again");
    }) << "games/alpha/files/data/again"
                               << "loops";
    QTest::newRow("client folder without minor") << Setup([](const QString& source) {
        WriteFile(source + "/clients/client_linux_1/x", "x");
    }) << "clients/client_linux_1"
                                                 << "is not named client_";
    QTest::newRow("client folder with a leading zero") << Setup([](const QString& source) {
        WriteFile(source + "/clients/client_linux_01_0/x", "x");
    }) << "clients/client_linux_01_0"
                                                       << "is not named client_";
    QTest::newRow("client folder of an unknown platform") << Setup([](const QString& source) {
        WriteFile(source + "/clients/client_beos_1_0/x", "x");
    }) << "clients/client_beos_1_0"
                                                          << "is not named client_";
    QTest::newRow("icon that is a folder") << Setup([](const QString& source) {
        QFile::remove(source + "/games/alpha/art/icon.png");
        QDir().mkpath(source + "/games/alpha/art/icon.png");
    }) << "games/alpha/art/icon.png"
                                           << "is not a file";
    QTest::newRow("missing description")
        << ini({title, uuid, "description = gone.txt"}) << "games/alpha/gone.txt"
        << "does not exist";
    // Permissions() is the empty set, so nobody but root may open the file; the test is skipped
    // for root.
    QTest::newRow("unreadable file") << Setup([](const QString& source) {
        const QString path = source + "/games/alpha/files/locked.txt";
        WriteFile(path, "locked");
        QFile::setPermissions(path, QFileDevice::Permissions());
    }) << "games/alpha/files/locked.txt"
                                     << "cannot be read";
    // A real marker, made by the tool for another uuid. The message has to quote that uuid, so the
    // marker must have been opened and read.
    QTest::newRow("marker naming another game") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/files/game.kel", markerFor("someone-else"));
    }) << "games/alpha/files/game.kel"
                                                << "someone-else";
    // A source file of this name would land on the path where the game's generated manifest goes.
    QTest::newRow("file named like the manifest") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/files/patch.db", "x");
    }) << "games/alpha/files/patch.db"
                                                  << "manifest";
    // "1x" begins with a digit, so a lenient conversion would take it for 1.
    QTest::newRow("version not a number")
        << ini({title, uuid, "major = 1x"}) << "games/alpha/game.ini"
        << "major \"1x\"";
    // The names are separated by a space here and by a comma in the valid source. Only "amiga" is
    // quoted, so the list was split correctly first.
    QTest::newRow("unknown platform")
        << ini({title, uuid, "platforms = linux amiga"}) << "games/alpha/game.ini"
        << "\"amiga\"";
    QTest::newRow("no [game] section") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/game.ini", "[other]\ntitle = x\n");
    }) << "games/alpha/game.ini"
                                       << "[game]";
    QTest::newRow("no files folder") << Setup([](const QString& source) {
        QDir(source + "/games/alpha/files").removeRecursively();
    }) << "games/alpha/files"
                                     << "is missing";
    QTest::newRow("no games folder")
        << Setup([](const QString& source) { QDir(source + "/games").removeRecursively(); })
        << "source/games"
        << "is missing";
}

void TestPublish::rejectsBadSource()
{
    QFETCH(Setup, setup);
    QFETCH(QString, file);
    QFETCH(QString, problem);
    // The tag has to match the row's name letter for letter, or the skip stops working without
    // notice.
    if (QByteArray(QTest::currentDataTag()) == "unreadable file" && ::geteuid() == 0)
        QSKIP("permissions do not keep root from reading a file");

    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    // The untouched source is published first. This shows that the row's own change causes the
    // refusal, and it gives OUTPUT a content that a refused run could damage.
    QCOMPARE(Publish(source, output).exitCode, 0);
    const QMap<QString, QByteArray> before = Snapshot(output);

    setup(source);
    const Run run = Publish(source, output);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(file + ": ") && run.err.contains(problem), qPrintable(run.err));
    QVERIFY2(run.err.contains("nothing was published"), qPrintable(run.err));
    // Compares the whole output, not only the served tree, so a leftover temporary file or a
    // changed digest record fails as well.
    QVERIFY(Snapshot(output) == before);

    // A first publish into a folder that does not exist yet creates nothing.
    const Run fresh = Publish(source, work.filePath("fresh"));
    QCOMPARE(fresh.exitCode, 1);
    QVERIFY(!QFileInfo::exists(work.filePath("fresh")));
}

void TestPublish::refusesOutputItDidNotWrite()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    writeSource(source);

    // A folder with other content: nothing of it may be overwritten or removed.
    WriteFile(work.filePath("site/index.html"), "home page");
    const QMap<QString, QByteArray> site = Snapshot(work.filePath("site"));
    // library.db is how the tool recognises a folder of its own. This one has files but no
    // library, so it is refused before anything is written.
    Run run = Publish(source, work.filePath("site"));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("holds no library.db"), qPrintable(run.err));
    QVERIFY(Snapshot(work.filePath("site")) == site);

    // OUTPUT inside SOURCE would publish itself the next time.
    const QMap<QString, QByteArray> content = Snapshot(source);
    run = Publish(source, source + "/published");
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("inside SOURCE"), qPrintable(run.err));
    // The snapshot covers all of SOURCE, so even an empty "published" folder would show.
    QVERIFY(Snapshot(source) == content);
}

void TestPublish::updateCopiesOnlyChangedFiles()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    WriteFile(source + "/games/alpha/files/old/gone.txt", "old");
    QCOMPARE(Publish(source, output).exitCode, 0);
    // Served gives the path of the link, not of one tree, so the same string leads to the new tree
    // after each publish below.
    const QString served = Served(output);
    // Files someone else put beside the published ones stay.
    WriteFile(served + "/index.html", "home page");
    WriteFile(served + "/alpha/notes.txt", "notes");

    // Republishing the same content copies nothing; the generated marker
    // comes out byte for byte the same.
    Run run = Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(CopiedPaths(run.out), QStringList());

    const QMap<QString, QByteArray> before = Snapshot(served);
    // Recorded now because the link will lead to another tree after the next publish. Equal
    // numbers then show that a file was linked, not copied.
    QMap<QString, quint64> inodes;
    for (const QString& path : before.keys())
        inodes.insert(path, inode(served + "/" + path));

    // Same size, other content: only the digest tells them apart.
    WriteFile(source + "/games/alpha/files/data/a.txt", "ALPHA DATA");
    WriteFile(source + "/games/alpha/files/data/new.txt", "new");
    QDir(source + "/games/alpha/files/old").removeRecursively();
    QDir(source + "/clients/client_linux_2_5/lib").removeRecursively();

    run = Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(CopiedPaths(run.out), QStringList({"alpha/data/a.txt", "alpha/data/new.txt"}));
    // Ten bytes of "ALPHA DATA" and three of "new".
    QVERIFY2(run.out.contains("2/2 files, 13/13 bytes done"), qPrintable(run.out));

    const QMap<QString, QByteArray> after = Snapshot(served);
    QCOMPARE(after.value("alpha/data/a.txt"), QByteArray("ALPHA DATA"));
    QCOMPARE(after.value("alpha/data/new.txt"), QByteArray("new"));
    // Folders are in the list as well as files: one left empty by the removal must not remain in
    // the new tree.
    for (const char* gone : {"alpha/old/gone.txt", "alpha/old", "client_linux_2_5/lib/libengine.so",
                             "client_linux_2_5/lib"})
        QVERIFY2(!after.contains(QString::fromLatin1(gone)), gone);
    QCOMPARE(after.value("index.html"), QByteArray("home page"));
    QCOMPARE(after.value("alpha/notes.txt"), QByteArray("notes"));

    // Untouched files (and the others' files) are the very same files,
    // linked into the new tree; the databases are new ones.
    for (const QString path : {"alpha/data/b.bin", "alpha/game.kel", "beta/readme.txt",
                               "client_linux_2_5/kel_client", "index.html"})
        QCOMPARE(inode(served + "/" + path), inodes.value(path));
    QVERIFY(inode(served + "/library.db") != inodes.value("library.db"));
    QVERIFY(inode(served + "/alpha/patch.db") != inodes.value("alpha/patch.db"));
    // The two files gone.txt and libengine.so; the folders that vanish with them are not part of
    // the number.
    QVERIFY2(run.out.contains(", 2 removed"), qPrintable(run.out));

    QCOMPARE(QueryRows(served + "/alpha/patch.db",
                       "SELECT crc FROM files WHERE filepath='data/a.txt' AND platform=2"),
             QStringList(Md5("ALPHA DATA")));
    QCOMPARE(QueryRows(served + "/alpha/patch.db",
                       "SELECT count(*) FROM files WHERE filepath LIKE 'old/%'"),
             QStringList("0"));
    QCOMPARE(QueryRows(served + "/library.db", "SELECT filepath FROM clients"),
             QStringList("client_linux_2_5/kel_client"));
    QCOMPARE(temporaryLeftovers(output), QStringList());

    // A game taken out of the library goes with its manifest and files.
    QDir(source + "/games/beta").removeRecursively();
    QCOMPARE(Publish(source, output).exitCode, 0);
    QVERIFY(!QFileInfo::exists(served + "/beta"));
    // The library has to lose the row together with the files; otherwise clients would be offered
    // a game without a manifest.
    QCOMPARE(QueryRows(served + "/library.db", "SELECT nickname FROM games"), QStringList("alpha"));
}

void TestPublish::fileAndFolderMaySwapPlaces()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    WriteFile(source + "/games/beta/files/level", "a file first");
    QCOMPARE(Publish(source, output).exitCode, 0);

    // The name has to be free before a folder can take it. The published tree must make the same
    // change, although the previous tree has a file there.
    QFile::remove(source + "/games/beta/files/level");
    WriteFile(source + "/games/beta/files/level/one.txt", "now a folder");
    Run run = Publish(source, output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(Snapshot(Served(output)).value("beta/level/one.txt"), QByteArray("now a folder"));

    // Now the other way round: a folder with content gives way to a file of the same name.
    QDir(source + "/games/beta/files/level").removeRecursively();
    WriteFile(source + "/games/beta/files/level", "a file again");
    run = Publish(source, output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(Snapshot(Served(output)).value("beta/level"), QByteArray("a file again"));
}

void TestPublish::killedPublishLeavesOldOrNew()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    QDir().mkpath(work.filePath("reader"));
    QString why;

    // How long a first publish takes here sets the kill points.
    writeVersion(source, 0);
    QElapsedTimer clock;
    clock.start();
    // Goes to an output of its own, so that the runs killed below really are first publishes.
    QCOMPARE(Publish(source, work.filePath("timing")).exitCode, 0);
    const qint64 firstTime = clock.elapsed();

    // Runs one publish and kills it if it is still at work after the given time; one that ends
    // sooner is left as it is. kill() sends SIGKILL, so the tool gets no chance to clean up. A
    // failing QVERIFY in here leaves the lambda only, not the test.
    auto killedAfter = [&](qint64 ms) {
        QProcess publish;
        publish.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        publish.setStandardOutputFile(QProcess::nullDevice());
        publish.start(QStringLiteral(KEL_PUBLISH_BINARY), {source, output});
        QVERIFY(publish.waitForStarted(10000));
        if (!publish.waitForFinished(int(ms))) {
            publish.kill();
            QVERIFY(publish.waitForFinished(10000));
        }
    };

    // A first publish killed midway leaves nothing served, and can be run again.
    for (const int quarter : {1, 2, 3}) {
        // For a first publish of 400 ms these are 100, 200 and 300 ms.
        killedAfter(firstTime * quarter / 4);
        const QFileInfo link(Served(output));
        // exists() follows the link, so it is false for a missing link and for one that leads
        // nowhere. When there is something to serve, it must be the complete version 0: the kill
        // came too late.
        QVERIFY(!link.exists() || servedVersion(Served(output), &why) == 0);
        const Run rerun = Publish(source, output);
        QVERIFY2(rerun.exitCode == 0, qPrintable(rerun.err));
        QCOMPARE(servedVersion(Served(output), &why), 0);
        QCOMPARE(leftovers(output), QStringList());
        // Clears the output, so the next kill interrupts a first publish again and not an update.
        QVERIFY(QDir(output).removeRecursively());
    }
    QCOMPARE(Publish(source, output).exitCode, 0);

    ServeProcess serve(output);
    QVERIFY2(serve.isRunning(), qPrintable(serve.startupLine()));
    // Declared after the server and therefore destroyed before it: if a check fails, the reader
    // stops while there is still a server to answer it.
    Reader reader(serve.port(), work.filePath("reader"));

    // An update run to its end, to time it.
    writeVersion(source, 1);
    clock.restart();
    QCOMPARE(Publish(source, output).exitCode, 0);
    const qint64 updateTime = clock.elapsed();
    QCOMPARE(servedVersion(Served(output), &why), 1);

    // Killed at points spread over an update: the served tree is the old
    // or the new publish, whole; a rerun completes the new one and leaves
    // nothing of the killed one behind.
    const int points = 12;
    for (int point = 0; point < points; ++point) {
        // Version 1 was the timed update, so the killed ones are 2 to 13, each a step from its
        // predecessor.
        const int version = point + 2;
        writeVersion(source, version);
        // With an update of 600 ms the kills come at 0, 50, 100 and so on up to 550 ms. The first
        // one hits the program right after its start.
        killedAfter(updateTime * point / points);
        const int seen = servedVersion(Served(output), &why);
        // Both outcomes are right, depending on whether the kill came before or after the link was
        // switched. A mix of two versions gives -1 and the reason, which the message prints.
        QVERIFY2(seen == version - 1 || seen == version,
                 qPrintable(QStringLiteral("killed after %1 of %2 ms: %3")
                                .arg(updateTime * point / points)
                                .arg(updateTime)
                                .arg(seen < 0 ? why : QString::number(seen))));
        // Run with nothing cleaned up by hand. It has to cope with what the killed run left and
        // reach the new version even when the link had been switched already.
        const Run rerun = Publish(source, output);
        QVERIFY2(rerun.exitCode == 0, qPrintable(rerun.err));
        QCOMPARE(servedVersion(Served(output), &why), version);
        QCOMPARE(leftovers(output), QStringList());
    }

    // Joins the thread, after which the list of faults can be read without a lock.
    reader.stop();
    QVERIFY2(reader.faults().isEmpty(), qPrintable(reader.faults().join('\n')));
    // Without this the test would also pass if every round had been dropped because of a switch,
    // with nothing really compared.
    QVERIFY(reader.checks() > 0);
}

// Publishes one after another, or started at once against one OUTPUT:
// library.db is served at every moment, each successful run switched the
// tree exactly once, and a run that was kept out says so and fails.
void TestPublish::servedLibraryNeverMissing_data()
{
    QTest::addColumn<int>("atOnce");
    QTest::addColumn<int>("rounds");
    QTest::newRow("one after another") << 1 << 24;
    QTest::newRow("two at once") << 2 << 8;
}

void TestPublish::servedLibraryNeverMissing()
{
    QFETCH(int, atOnce);
    QFETCH(int, rounds);
    ScopedWorkDir work;
    const QString output = work.filePath("output");
    writeVersion(work.filePath("source-0"), 0);
    QCOMPARE(Publish(work.filePath("source-0"), output).exitCode, 0);

    CurrentWatch watch(output);
    LibraryPoller poller(output);
    int successes = 0;
    // Starts with version 0, published before the rounds, and gains the version of each run that
    // succeeds. The tree served at the end must be one of these.
    QSet<int> published{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<QProcess>> runs;
        QList<int> versions;
        for (int k = 0; k < atOnce; ++k) {
            // Gives each run its own number: with two at once, round 3 and k = 1 it is 1 + 6 + 1 =
            // 8.
            const int version = 1 + round * atOnce + k;
            const QString source = work.filePath(QStringLiteral("source-%1").arg(version));
            // Each run has a source folder to itself, written before any of them starts, so rivals
            // share nothing but OUTPUT.
            writeVersion(source, version);
            versions << version;
            runs.push_back(std::make_unique<QProcess>());
        }
        // A loop of its own: the processes must all be started before the first is waited for, or
        // they would run one after another.
        for (int k = 0; k < atOnce; ++k)
            runs.at(size_t(k))->start(
                QStringLiteral(KEL_PUBLISH_BINARY),
                {work.filePath(QStringLiteral("source-%1").arg(versions.at(k))), output});
        for (int k = 0; k < atOnce; ++k) {
            QProcess& run = *runs.at(size_t(k));
            QVERIFY(run.waitForFinished(60000));
            // A crash would have no meaningful exit code, so it is ruled out before the code is
            // looked at.
            QCOMPARE(run.exitStatus(), QProcess::NormalExit);
            const QString out = QString::fromUtf8(run.readAllStandardOutput());
            const QString err = QString::fromUtf8(run.readAllStandardError());
            if (run.exitCode() == 0) {
                ++successes;
                published << versions.at(k);
                QVERIFY2(out.contains("published to"), qPrintable(out));
            } else {
                // The only failure accepted is being kept out by a rival, and such a run must not
                // claim to have published.
                QCOMPARE(run.exitCode(), 1);
                QVERIFY2(err.contains("another kel_publish is updating it"), qPrintable(err));
                QVERIFY2(!out.contains("published to"), qPrintable(out));
            }
        }
    }
    poller.stop();
    QCOMPARE(poller.misses(), 0L);
    // Shows that the poller really ran alongside; no misses in no checks would prove nothing.
    QVERIFY(poller.checks() > rounds);
    // The kernel queued the events during the rounds, so one look at the end covers them all, and
    // a full queue would appear as "overflow".
    QCOMPARE(watch.gaps(), QStringList());

    // tree-1 was the first publish; none has been retired a day.
    QCOMPARE(treeNames(output).size(), 1 + successes);
    // Rivals may keep each other out, but one of them has to get through, which makes at least one
    // success per round.
    QVERIFY(successes >= rounds);
    QString why;
    const int served = servedVersion(Served(output), &why);
    QVERIFY2(published.contains(served), qPrintable(why));
    // Tree numbers go up by one per success without gaps, so the highest one must be the one
    // served.
    QCOMPARE(QFileInfo(Served(output)).canonicalFilePath(),
             QFileInfo(output + QStringLiteral("/tree-%1").arg(1 + successes)).canonicalFilePath());
    QCOMPARE(leftovers(output), QStringList());
}

// The grace counts from when a tree stopped being served, not from when it
// was built: a tree served for over a day is kept for a day once retired.
void TestPublish::retiredTreesArePrunedAfterGrace_data()
{
    QTest::addColumn<int>("publishedBefore"); // publishes before tree-1 is aged
    QTest::addColumn<int>("publishedAfter");
    QTest::addColumn<QStringList>("trees"); // left at the end
    // tree-1 was retired by the second publish and is then made to look 25 hours old, so the
    // fourth publish removes it. The other two have just been retired and stay.
    QTest::newRow("retired over a day ago") << 3 << 1 << QStringList{"tree-2", "tree-3", "tree-4"};
    // Here tree-1 is still being served when it is aged. The next publish retires it and the one
    // after that must leave it alone, so retiring has to start the time afresh.
    QTest::newRow("built over a day ago, retired now")
        << 1 << 2 << QStringList{"tree-1", "tree-2", "tree-3"};
}

void TestPublish::retiredTreesArePrunedAfterGrace()
{
    QFETCH(int, publishedBefore);
    QFETCH(int, publishedAfter);
    QFETCH(QStringList, trees);
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    // Kept outside both loops, since the second one carries on with the numbers where the first
    // stopped.
    int version = 0;
    for (; version < publishedBefore; ++version) {
        writeVersion(source, version);
        QCOMPARE(Publish(source, output).exitCode, 0);
    }
    // Retired a moment ago: the old trees stay for downloads in progress.
    QStringList all;
    for (int n = 1; n <= publishedBefore; ++n)
        all << QStringLiteral("tree-%1").arg(n);
    QCOMPARE(treeNames(output), all);
    QCOMPARE(QFileInfo(Served(output)).canonicalFilePath(),
             QFileInfo(output + "/" + all.last()).canonicalFilePath());

    // One hour past the day of grace, so that the time the test itself takes cannot matter.
    age(output + "/tree-1", 25 * 3600);
    for (int k = 0; k < publishedAfter; ++k, ++version) {
        writeVersion(source, version);
        QCOMPARE(Publish(source, output).exitCode, 0);
    }
    QCOMPARE(treeNames(output), trees);
    QString why;
    // The loop adds one after its last publish, so the version served is one less.
    QCOMPARE(servedVersion(Served(output), &why), version - 1);
}

void TestPublish::flatLayoutBecomesFirstTree()
{
    // An OUTPUT published in place by an earlier version: the tree at its top.
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeVersion(source, 0);
    QCOMPARE(Publish(source, work.filePath("scratch")).exitCode, 0);
    const QMap<QString, QByteArray> published = Snapshot(Served(work.filePath("scratch")));
    for (auto it = published.cbegin(); it != published.cend(); ++it) {
        // Snapshot lists folders too, with this text in place of a content. They are left out
        // because WriteFile creates the folders a file needs.
        if (it.value() != "<folder>")
            WriteFile(output + "/" + it.key(), it.value());
    }
    // Taken before the new publish, as the state the files at the top must keep.
    const QMap<QString, QByteArray> flat = Snapshot(output);

    writeVersion(source, 1);
    const Run run = Publish(source, output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QString why;
    QCOMPARE(servedVersion(Served(output), &why), 1);
    // The flat files stay as they were (an old server configuration goes
    // on serving them); unchanged ones are shared with the new tree.
    QCOMPARE(DiskTree::SnapshotExcept(output, {"current", "tree-1", "source-digests"}), flat);
    QCOMPARE(inode(Served(output) + "/alpha/data/f0.bin"), inode(output + "/alpha/data/f0.bin"));
}

// A republish takes the digests of a file the last publish recorded, without
// reading it, only while the file is the very one recorded: same inode,
// size, modification and change times. Shown by a record whose MD5 for
// data/a.txt was made wrong on purpose: it reaches the manifest exactly
// when the file was not read again.
void TestPublish::republishTrustsOnlyUntouchedFiles_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("untouched") << QStringLiteral("none") << true;
    QTest::newRow("--verify-all reads it") << QStringLiteral("verify all") << false;
    QTest::newRow("rewritten in place, old size and time") << QStringLiteral("in place") << false;
    QTest::newRow("replaced by another file, old size and time")
        << QStringLiteral("replaced") << false;
}

void TestPublish::republishTrustsOnlyUntouchedFiles()
{
    QFETCH(QString, change);
    QFETCH(bool, trusted);
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    const QString file = source + "/games/alpha/files/data/a.txt";
    // A file changed within the last second may change again unseen within
    // the same tick of the clock, so it is not recorded yet.
    QTest::qSleep(1100);
    QCOMPARE(Publish(source, output).exitCode, 0);

    const QString recordPath = output + "/source-digests";
    QByteArray record = TestDb::ReadFile(recordPath);
    const QByteArray real = Md5("alpha data").toLatin1();
    // As long as a real MD5 in hex, so the record keeps its form and only the value is wrong.
    const QByteArray forged(32, 'f');
    // The spaces make this match a complete field. Exactly one hit is required; otherwise the
    // replacement would change the record of another file or none.
    QCOMPARE(record.count(" " + real + " "), 1);
    record.replace(" " + real + " ", " " + forged + " ");
    WriteFile(recordPath, record);

    QByteArray now = "alpha data";
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);
    // Saved before the file is touched, so that the old modification time can be put back
    // afterwards.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (change == QLatin1String("in place") || change == QLatin1String("replaced")) {
        now = "ALPHA DATA";
        // Writing to the file itself keeps its inode, so only the change time gives it away.
        // Writing beside it and renaming brings in another inode under the old name.
        const QString written = change == QLatin1String("in place") ? file : file + ".new";
        QFile out(written);
        // ReadWrite does not empty an existing file and creates a missing one, so it serves both
        // cases. The new text is as long as the old and overwrites it fully.
        QVERIFY(out.open(QIODevice::ReadWrite));
        QCOMPARE(out.write(now), now.size());
        out.close();
        // Puts back the access and modification times. The kernel sets the change time to now
        // while doing so, and a program cannot set that back through this call.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(written).constData(), times, 0), 0);
        if (written != file)
            QCOMPARE(::rename(QFile::encodeName(written).constData(),
                              QFile::encodeName(file).constData()),
                     0);
    }
    const Run run = change == QLatin1String("verify all")
                        ? RunProgram(KEL_PUBLISH_BINARY, {"--verify-all", source, output})
                        : Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    // The two platform rows of the file carry the same digest and collapse into one. It is the
    // forged value when the record was used and the real one when the file was read.
    QCOMPARE(QueryRows(Served(output) + "/alpha/patch.db",
                       "SELECT DISTINCT crc FROM files WHERE filepath='data/a.txt'"),
             QStringList(QString::fromLatin1(trusted ? forged : Md5(now).toLatin1())));
    // Whatever digest was recorded, the tree must hold the file's present content.
    QCOMPARE(TestDb::ReadFile(Served(output) + "/alpha/data/a.txt"), now);
}

namespace {

// Runs kel_publish and gives the bytes it read from files (rchar of
// /proc/<pid>/io, taken after it ended and before it is reaped), or -1.
qint64 PublishReading(const QStringList& arguments, int* exitCode)
{
    // Owns the bytes that argv points to, so it has to be complete before the pointers are taken
    // and stay unchanged until the program has started.
    std::vector<QByteArray> held{QFile::encodeName(KEL_PUBLISH_BINARY)};
    for (const QString& argument : arguments)
        held.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& argument : held)
        argv.push_back(argument.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // Between fork and exec the child makes plain system calls only. Should execv fail, _exit ends
    // the child at once, without running exit handlers copied from the test program, and 127
    // reaches the caller as the exit code.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the process unreaped. Its entry in /proc stays until it
    // is reaped, and by now the counter is final.
    if (pid < 0 || ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0)
        return -1;
    // Stays -1 when the entry cannot be read, which fails the caller's lower bound. The counter
    // includes reads answered from the page cache, so a warm cache does not hide a second read.
    qint64 rchar = -1;
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (io.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("rchar:"))
                rchar = line.mid(6).trimmed().toLongLong();
        }
    }
    // Now the process is reaped, which also removes its entry in /proc.
    int status = 0;
    ::waitpid(pid, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return rchar;
}

} // namespace

// A first publish reads each source byte once: that one read gives the
// digests for the manifest, the chunk index and the copy into the tree.
// The next publish, with nothing changed, reads none of them.
void TestPublish::firstPublishReadsEachSourceByteOnce()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    // 12 MiB of changing bytes, above the threshold of 8 MiB passed below, so this file gets a
    // chunk index. The array starts uninitialised and the loop fills each byte.
    QByteArray big(12 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 13);
    // 3 MiB is below the threshold, so this file takes the way without chunks.
    QByteArray small(3 << 20, 'x');
    WriteFile(source + "/games/alpha/files/big.bin", big); // chunked too
    WriteFile(source + "/games/alpha/files/small.bin", small);
    const qint64 input = big.size() + small.size();
    QTest::qSleep(1100); // older than the racy window, so recorded
    int exitCode = -1;
    const qint64 first =
        PublishReading({"--chunk-threshold", QString::number(8 << 20), source, output}, &exitCode);
    QCOMPARE(exitCode, 0);
    // The input is 15728640 bytes and the limit a quarter more, 19660800. A second read of big.bin
    // would add 12582912 and go past it, while the small files, the databases and the program's
    // own start fit in the margin.
    QVERIFY2(first >= input && first < input + input / 4,
             qPrintable(QStringLiteral("read %1 bytes for %2").arg(first).arg(input)));
    QCOMPARE(TestDb::ReadFile(Served(output) + "/alpha/big.bin"), big);
    // Joins MD5, SHA-256 and a 1 for an existing chunk index into one text, so a single comparison
    // covers everything that came out of the one read.
    QCOMPARE(QueryRows(Served(output) + "/alpha/patch.db",
                       "SELECT DISTINCT crc || ' ' || sha256 || ' ' || (chunks_sha256 IS NOT NULL) "
                       "FROM files WHERE filepath='big.bin'"),
             QStringList(Md5(big) + " " +
                         QString::fromLatin1(
                             QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()) +
                         " 1"));
    const qint64 again =
        PublishReading({"--chunk-threshold", QString::number(8 << 20), source, output}, &exitCode);
    QCOMPARE(exitCode, 0);
    // The limit is 3932160 bytes, so reading big.bin again would already break it; what remains is
    // start-up, the digest record and the databases.
    QVERIFY2(again < input / 4, qPrintable(QStringLiteral("read %1 bytes again").arg(again)));
}

QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
