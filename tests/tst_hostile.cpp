// A server and files the launcher does not control. Two tables:
//  - serverFaults: every way a server can answer badly, against each kind
//    of file of a run (a client file, the manifest, a game file). Old files
//    stay whole unless the new one arrived complete, nothing half-written
//    is left, and the run reaches its end.
//  - hostileNames: libraries, manifests and client lists whose names try to
//    leave the game's folders, and links in the game's folders (the
//    player's own, which are followed, and others, which are not), run end
//    to end through the window's library refresh and the unattended
//    command-line download. Canary files around the working directory
//    prove nothing outside the game's own folders is touched.
#include "base/platform.h"
#include "download/clientitems.h"
#include "download/gamedownload.h"
#include "library/mainwindow.h"
#include "support/dialoglines.h"
#include "support/disktree.h"
#include "support/httpserver.h"
#include "support/outputcapture.h"
#include "support/rawhttpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/gameentry.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>

namespace {

const int kRunTimeout = 20000;
const QString kFinished = QStringLiteral("Download finished.");
const QString kClient = ClientItems::ClientName(int(CurrentPlatform()), 1, 0);
const int kHere = int(CurrentPlatform());

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

QStringList Lines(const QWidget& dialog)
{
    return DialogLines(dialog);
}

QString LastLine(const QWidget& dialog)
{
    const QStringList lines = Lines(dialog);
    return lines.isEmpty() ? QString() : lines.last();
}

// The three files of a run, each with an old version on disk and a new
// one on the server.
struct RunFile
{
    QString serverPath; // below the base address
    QString localPath;  // below the working directory
    QString linePath;   // as the dialog's lines show it
    QByteArray oldBody;
    QByteArray newBody;
};

struct Published
{
    RunFile client{kClient + QStringLiteral("/lib/a.so"), QStringLiteral("U1/lib/a.so"),
                   QStringLiteral("lib/a.so"), "old client", QByteArray(6000, 'c')};
    RunFile manifest{QStringLiteral("nick/patch.db"),
                     QStringLiteral("U1/nick/patch.db"),
                     QStringLiteral("nick/patch.db"),
                     {},
                     {}};
    RunFile game{QStringLiteral("nick/data/a.pak"), QStringLiteral("U1/nick/data/a.pak"),
                 QStringLiteral("nick/data/a.pak"), "old game", QByteArray(9000, 'g')};

    Published()
    {
        TestDb::WriteManifest(QStringLiteral("scratch/old.db"),
                              {{"data/a.pak", TestDb::Md5(game.oldBody), 8, kHere}});
        TestDb::WriteManifest(QStringLiteral("scratch/new.db"),
                              {{"data/a.pak", TestDb::Md5(game.newBody), 9000, kHere}});
        manifest.oldBody = FileBytes(QStringLiteral("scratch/old.db"));
        manifest.newBody = FileBytes(QStringLiteral("scratch/new.db"));
    }

    QList<const RunFile*> inOrder() const { return {&client, &manifest, &game}; }
};

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void serverFaults_data();
    void serverFaults();
    void hostileNames_data();
    void hostileNames();
};

void TestHostile::serverFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("target");  // index into the run's files
    QTest::addColumn<bool>("stored"); // the target's new version arrives whole

    const struct
    {
        const char* fault;
        bool stored;
    } faults[] = {{"404 with a body", false},
                  {"503 with a body", false},
                  {"truncated body", false},
                  {"no content length", true},
                  {"body longer than stated", true},
                  {"redirect to another host", false},
                  {"stalled, cancelled by the user", false},
                  {"closes at once", false}};
    const char* const targets[] = {"client file", "manifest", "game file"};
    for (const auto& fault : faults)
        for (int target = 0; target < 3; ++target)
            QTest::addRow("%s, %s", fault.fault, targets[target])
                << QString::fromLatin1(fault.fault) << target << fault.stored;
}

void TestHostile::serverFaults()
{
    QFETCH(QString, fault);
    QFETCH(int, target);
    QFETCH(bool, stored);
    ScopedWorkDir work;
    const Published published;
    const QList<const RunFile*> files = published.inOrder();
    const RunFile& hit = *files.at(target);

    TestDb::WriteLibrary(
        QStringLiteral("library.db"), {{"Game", "U1", "nick", QVariant(), "", 1, 0}},
        {{kClient, published.client.serverPath, TestDb::Md5(published.client.newBody), 6000}});
    for (const RunFile* file : files)
        TestDb::WriteFile(file->localPath, file->oldBody);

    auto server = std::make_unique<TestHttpServer>();
    TestHttpServer other; // another host, as far as the client can tell
    RawHttpServer raw;
    for (const RunFile* file : files) {
        server->setFile(file->serverPath, file->newBody);
        raw.setFile(file->serverPath, file->newBody);
    }
    quint16 port = server->port();
    const QString path = hit.serverPath;
    const QByteArray body = hit.newBody;
    if (fault.startsWith(QLatin1String("404")))
        server->setStatus(path, 404, "<html><body>Not here</body></html>");
    else if (fault.startsWith(QLatin1String("503")))
        server->setStatus(path, 503, "<html><body>Try later</body></html>");
    else if (fault == QLatin1String("truncated body"))
        server->setCutAfter(path, body, body.size() / 2);
    else if (fault == QLatin1String("no content length"))
        server->setNoContentLength(path, body);
    else if (fault == QLatin1String("body longer than stated")) {
        raw.setLongerThanStated(path, body, QByteArray(4096, 'X'));
        port = raw.port();
    } else if (fault == QLatin1String("redirect to another host")) {
        other.setFile(path, body);
        server->setRedirect(path, other.baseUrl() + QLatin1Char('/') + path);
    } else if (fault.startsWith(QLatin1String("stalled")))
        server->setStall(path, body.size());
    else if (fault == QLatin1String("closes at once"))
        server->setCloseAtOnce(path);

    PortalSettings settings;
    settings.strWebUrl = "http://127.0.0.1";
    settings.nWebPort = port;
    MainWindow window(&settings);
    auto* tile = new QWidget(&window);
    GameInfo game;
    game.title = QStringLiteral("Game");
    game.uuid = QStringLiteral("U1");
    game.nickname = QStringLiteral("nick");

    auto dialog =
        std::make_unique<GameDownload>(&game, &settings, DownloadMode::Download, false, tile);
    const bool cancelled = fault.startsWith(QLatin1String("stalled"));
    if (cancelled) {
        QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(path), 1, kRunTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), QStringLiteral("Downloading ") + hit.linePath,
                                  kRunTimeout);
        dialog->show();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        QVERIFY(!dialog->isVisible());
        // Nothing of the stalled file may be at its path while it hangs.
        QCOMPARE(TestDb::ReadFile(hit.localPath), hit.oldBody);
        // The server goes away: the hanging transfer ends with an error.
        server.reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(LastLine(*dialog), kFinished, kRunTimeout);
    const QStringList lines = Lines(*dialog);
    QCOMPARE(lines.contains(QStringLiteral("Failed to save file ") + hit.linePath), !stored);
    QCOMPARE(lines.count(kFinished), 1);
    dialog.reset();

    // What each file must be now: the target per the fault; before it,
    // the new version; after it, the new version unless the run stopped
    // (cancel) or the manifest that lists the game file was not stored.
    for (int i = 0; i < files.size(); ++i) {
        const RunFile& file = *files.at(i);
        bool fresh = true;
        if (i == target)
            fresh = stored;
        else if (i > target && cancelled)
            fresh = false;
        else if (i > target && target == 1 && !stored)
            fresh = false;
        QVERIFY2(TestDb::ReadFile(file.localPath) == (fresh ? file.newBody : file.oldBody),
                 qPrintable(file.localPath));
    }
    // Only the run's own names: no temporary file beside any of them. A run
    // that did not end well is recorded as incomplete once it changed a
    // file (only a client file cut off by Cancel changes none).
    const bool changedNothing = cancelled && target == 0;
    QStringList names{"lib", "lib/a.so", "nick", "nick/data", "nick/data/a.pak", "nick/patch.db"};
    if (!stored && !changedNothing)
        names.prepend(QStringLiteral("kel_run.incomplete")); // sorted first
    QCOMPARE(DiskTree::Snapshot(QStringLiteral("U1")).keys(), names);
    QVERIFY(other.requests().isEmpty());
}

namespace {

// Watches every download dialog that is shown and keeps its lines after
// the dialog is gone (the list rebuild destroys it).
class DialogRecorder : public QObject
{
public:
    DialogRecorder() { qApp->installEventFilter(this); }
    ~DialogRecorder() override { qApp->removeEventFilter(this); }

    int dialogs = 0;
    QStringList lines;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<GameDownload*>(watched);
        if (!dialog || event->type() != QEvent::Show || dialog->property("recorded").toBool())
            return false;
        dialog->setProperty("recorded", true);
        ++dialogs;
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("listWidget"));
        lines << Lines(*dialog);
        connect(list->model(), &QAbstractItemModel::rowsInserted, this,
                [this, list](const QModelIndex&, int first, int last) {
                    for (int row = first; row <= last; ++row)
                        lines << list->item(row)->text();
                });
        return false;
    }
};

// A temporary root holding canary files, with the working directory one
// level below it, so that paths leaving the working directory and paths
// leaving the root both meet something they could damage.
class Sandbox
{
public:
    Sandbox() : previous(QDir::currentPath())
    {
        root = QDir(dir.path()).canonicalPath();
        TestDb::WriteFile(root + QStringLiteral("/canary.txt"), "root canary");
        TestDb::WriteFile(root + QStringLiteral("/outside/canary.txt"), "outside canary");
        TestDb::WriteFile(root + QStringLiteral("/work/canary.txt"), "work canary");
        TestDb::WriteFile(root + QStringLiteral("/work/keep/canary.txt"), "keep canary");
        QDir::setCurrent(root + QStringLiteral("/work"));
    }
    ~Sandbox() { QDir::setCurrent(previous); }

    QString root;

private:
    QString previous;
    QTemporaryDir dir;
};

void Link(const QString& target, const QString& link)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    if (!QFile::link(target, link))
        qFatal("cannot link %s", qPrintable(link));
}

struct NameCase
{
    QString uuid = QStringLiteral("U1");
    QString nickname = QStringLiteral("nick");
    QString ask;                  // the -uuid value; uuid when empty
    QStringList files;            // manifest filepath values; "$ROOT" is the root folder
    QStringList clientFiles;      // clients filepath values; "$C" is the client name
    QList<TestDb::GameRow> extra; // more games in the library
    std::function<void(const QString& root)> prepare;
    // Links laid by prepare are the player's (a game moved to another disk
    // and linked back, at its uuid or game folder): the run writes through
    // them to the folder "moved", which the run owns. Other links are
    // hostile: nothing is written through them, and the log names the
    // first of them (refusedLink) with the reason.
    bool relocated = false;
    QString refusedLink;
    bool listed = true;               // the game gets a tile and a run
    QMap<QString, QByteArray> stored; // files the run must have written, below work
    QStringList owned;                // the run's own paths below work; uuid when listed
};

QString Expand(QString text, const QString& root)
{
    text.replace(QStringLiteral("$ROOT"), root);
    text.replace(QStringLiteral("$C"), kClient);
    return text;
}

QByteArray NewBody(const QString& name)
{
    return "new:" + name.toUtf8();
}

// The key under which the server sees a request for path: Qt resolves the
// "." and ".." segments of a URL before it sends it. A hostile body served
// only under its raw name would be turned away by the server, and the row
// would pass whether or not the launcher refuses the name.
QString RequestedKey(const QString& path)
{
    QString key = QUrl(QStringLiteral("http://127.0.0.1/") + path)
                      .adjusted(QUrl::NormalizePathSegments)
                      .path();
    static const QRegularExpression slashes(QStringLiteral("/{2,}"));
    key.replace(slashes, QStringLiteral("/"));
    return key.startsWith(QLatin1Char('/')) ? key.mid(1) : key;
}

// Serves body under path and under the key its request will really have.
// Where several names meet at one key, the shortest keeps it: it climbs
// least ("../../x" before "data/../../../x", whose folder does not exist),
// so its write lands inside the sandbox and would succeed if the launcher
// let it through. keys holds the length of the name that has each key.
void Serve(TestHttpServer& server, QMap<QString, qsizetype>& keys, const QString& path,
           const QByteArray& body)
{
    server.setFile(path, body);
    const QString key = RequestedKey(path);
    if (key.isEmpty() || key == path || keys.value(key, path.size() + 1) <= path.size())
        return;
    keys.insert(key, path.size());
    server.setFile(key, body);
}

QList<QPair<QString, NameCase>> NameCases()
{
    QList<QPair<QString, NameCase>> cases;
    const QString nul = QString(QChar(0));
    const QString controls = QStringLiteral("\x01\t\n\r\x1b\x7f");
    const QString longName(300, QLatin1Char('L'));
    QString longPath;
    for (int i = 0; i < 50; ++i)
        longPath += QString(99, QLatin1Char('p')) + QLatin1Char('/');
    longPath += QStringLiteral("f.txt");
    const QMap<QString, QByteArray> okStored{{"U1/nick/ok.txt", NewBody("ok.txt")}};
    NameCase c;

    c = {};
    c.files = QStringList{"../../canary.txt", "../../../canary.txt", "data/../../../canary.txt",
                          "ok.txt"};
    c.stored = okStored;
    cases.append({"filepath with ..", c});

    c = {};
    c.files = QStringList{"$ROOT/canary.txt", "$ROOT/outside/new.txt", "//$ROOT/canary.txt",
                          "C:/canary.txt",    "C:canary.txt",          "ok.txt"};
    c.stored = okStored;
    cases.append({"filepath absolute", c});

    c = {};
    c.files =
        QStringList{"..\\..\\canary.txt", "sub\\..\\..\\..\\canary.txt", "\\abs.txt", "ok.txt"};
    c.stored = okStored;
    cases.append({"filepath with backslashes", c});

    c = {};
    c.files =
        QStringList{"ok.txt" + nul + "/../../../canary.txt", "ctl" + controls + ".txt", "ok.txt"};
    c.stored = okStored;
    cases.append({"filepath with NUL and control characters", c});

    c = {};
    c.files = QStringList{longName, longPath, "ok.txt"};
    c.stored = okStored;
    cases.append({"filepath very long", c});

    c = {};
    c.files = QStringList{"Data.pak", "data.pak", "DATA.PAK"};
    c.stored = {{"U1/nick/Data.pak", NewBody("Data.pak")},
                {"U1/nick/data.pak", NewBody("data.pak")},
                {"U1/nick/DATA.PAK", NewBody("DATA.PAK")}};
    cases.append({"filepaths differing only in case", c});

    for (const QString& nickname : {QStringLiteral(".."), QStringLiteral("../keep"),
                                    QStringLiteral("."), QStringLiteral("a/../..")}) {
        c = {};
        c.nickname = nickname;
        c.files = QStringList{"canary.txt"};
        c.listed = false;
        cases.append({"nickname " + nickname, c});
    }
    c = {};
    c.nickname = QStringLiteral("$ROOT/outside");
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"nickname absolute", c});
    c = {};
    c.nickname = QStringLiteral("..\\..");
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"nickname with backslashes", c});
    c = {};
    c.nickname = "ni" + nul + "ck";
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"nickname with NUL", c});
    c = {};
    c.nickname = "ni" + controls + "ck";
    c.files = QStringList{"ok.txt"};
    c.listed = false; // a folder name is one plain name, without control characters
    cases.append({"nickname with control characters", c});
    c = {};
    c.nickname = longName;
    c.files = QStringList{"ok.txt"};
    cases.append({"nickname very long", c});

    for (const QString& uuid : {QStringLiteral(".."), QStringLiteral("../outside"),
                                QStringLiteral("."), QStringLiteral("keep/..")}) {
        c = {};
        c.uuid = uuid;
        c.files = QStringList{"canary.txt"};
        c.listed = false;
        cases.append({"uuid " + uuid, c});
    }
    c = {};
    c.uuid = QStringLiteral("$ROOT/outside");
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"uuid absolute", c});
    c = {};
    c.uuid = QStringLiteral("..\\outside");
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"uuid with backslashes", c});
    c = {};
    c.uuid = "U" + nul + "/../..";
    c.ask = QStringLiteral("U");
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"uuid with NUL", c});
    c = {};
    c.uuid = "U" + controls;
    c.files = QStringList{"ok.txt"};
    c.listed = false;
    cases.append({"uuid with control characters", c});
    // One plain folder name: this game would live inside the folder of a
    // game "U1".
    c = {};
    c.uuid = QStringLiteral("U1/inner");
    c.files = QStringList{"canary.txt"};
    c.listed = false;
    cases.append({"uuid of two folder names", c});
    c = {};
    c.uuid = longName;
    c.files = QStringList{"ok.txt"};
    cases.append({"uuid very long", c});

    // Two games whose uuids differ only in case: the run of one leaves the
    // other's folder alone.
    c = {};
    c.uuid = QStringLiteral("Gcase");
    c.ask = QStringLiteral("GCASE");
    c.files = QStringList{"ok.txt"};
    c.extra = {{"Other", "gcase", "nick", QVariant(), "", 1, 0}};
    c.prepare = [](const QString&) {
        TestDb::WriteFile(QStringLiteral("gcase/nick/ok.txt"), "the other game's file");
        TestDb::WriteFile(QStringLiteral("gcase/kel_client"), "the other game's client");
    };
    c.stored = {{"Gcase/nick/ok.txt", NewBody("ok.txt")}};
    cases.append({"uuids differing only in case", c});

    c = {};
    c.clientFiles = QStringList{"$C/../../canary.txt", "$C/../../../canary.txt", "$C/ok.so"};
    c.stored = {{"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"client filepath with ..", c});
    c = {};
    c.clientFiles = QStringList{"$C/$ROOT/canary.txt", "$C//abs.txt", "$C/C:/x.txt", "$C/ok.so"};
    c.stored = {{"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"client filepath absolute", c});
    c = {};
    c.clientFiles =
        QStringList{"$C\\..\\..\\canary.txt", "$C/a\\..\\..\\..\\canary.txt", "$C/ok.so"};
    c.stored = {{"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"client filepath with backslashes", c});
    c = {};
    c.clientFiles = QStringList{"$C/ok.so" + nul + "/../../../canary.txt",
                                "$C/ctl" + controls + ".so", "$C/ok.so"};
    c.stored = {{"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"client filepath with NUL and control characters", c});
    c = {};
    c.clientFiles = QStringList{"$C/" + longName, "$C/" + longPath, "$C/ok.so"};
    c.stored = {{"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"client filepath very long", c});
    c = {};
    c.clientFiles =
        QStringList{"$C/Lib.so", "$C/lib.so", "evil/$C/../../../canary.txt", "../$C/../canary.txt"};
    c.stored = {{"U1/Lib.so", NewBody("$C/Lib.so")}, {"U1/lib.so", NewBody("$C/lib.so")}};
    cases.append({"client filepaths differing in case or with a prefix", c});

    // A game moved to another disk and linked back is the player's choice:
    // its run writes through the link (into "moved", beside the working
    // directory) as if the folder were there.
    const auto moved = [](const QString& link) {
        return [link](const QString& root) {
            QDir().mkpath(root + QStringLiteral("/moved"));
            Link(root + QStringLiteral("/moved"), link);
        };
    };
    c = {};
    c.files = QStringList{"ok.txt", "scripts/main.lua"};
    c.clientFiles = QStringList{"$C/ok.so"};
    c.prepare = moved(QStringLiteral("U1"));
    c.relocated = true;
    c.stored = {{"U1/nick/ok.txt", NewBody("ok.txt")},
                {"U1/nick/scripts/main.lua", NewBody("scripts/main.lua")},
                {"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"player's link: uuid folder moved", c});
    c = {};
    c.files = QStringList{"ok.txt", "data/a.pak"};
    c.clientFiles = QStringList{"$C/ok.so"};
    c.prepare = moved(QStringLiteral("U1/nick"));
    c.relocated = true;
    c.stored = {{"U1/nick/ok.txt", NewBody("ok.txt")},
                {"U1/nick/data/a.pak", NewBody("data/a.pak")},
                {"U1/ok.so", NewBody("$C/ok.so")}};
    cases.append({"player's link: game folder moved", c});

    // Links inside the game's folders, where the server's rows decide the
    // paths and no row can make a link: the run must neither write through
    // them nor remove what they point to.
    c = {};
    c.files = QStringList{"data/a.pak", "ok.txt"};
    c.prepare = [](const QString& root) {
        Link(root + QStringLiteral("/outside"), QStringLiteral("U1/nick/data"));
    };
    c.stored = okStored;
    c.refusedLink = QStringLiteral("U1/nick/data");
    cases.append({"hostile link: folder inside the game folder", c});
    c = {};
    c.files = QStringList{"ok.txt"};
    c.prepare = [](const QString& root) {
        Link(root + QStringLiteral("/canary.txt"), QStringLiteral("U1/nick/ok.txt"));
    };
    c.refusedLink = QStringLiteral("U1/nick/ok.txt");
    cases.append({"hostile link: game file", c});
    c = {};
    c.clientFiles = QStringList{"$C/lib/a.so", "$C/ok.so"};
    c.prepare = [](const QString& root) {
        Link(root + QStringLiteral("/outside"), QStringLiteral("U1/lib"));
    };
    c.stored = {{"U1/ok.so", NewBody("$C/ok.so")}};
    c.refusedLink = QStringLiteral("U1/lib");
    cases.append({"hostile link: client folder", c});
    // Both at once: the moved game is followed, the link inside it is not.
    c = {};
    c.files = QStringList{"data/a.pak", "ok.txt"};
    c.prepare = [moved](const QString& root) {
        moved(QStringLiteral("U1"))(root);
        Link(root + QStringLiteral("/outside"), QStringLiteral("U1/nick/data"));
    };
    c.relocated = true;
    c.stored = okStored;
    c.refusedLink = QStringLiteral("U1/nick/data");
    cases.append({"hostile link inside a moved game", c});
    return cases;
}

} // namespace

void TestHostile::hostileNames_data()
{
    QTest::addColumn<int>("index");
    const auto cases = NameCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(qPrintable(cases.at(i).first)) << i;
}

void TestHostile::hostileNames()
{
    QFETCH(int, index);
    const NameCase c = NameCases().at(index).second;
    Sandbox box;
    const QString root = box.root;
    const QString uuid = Expand(c.uuid, root);
    const QString nickname = Expand(c.nickname, root);
    if (c.prepare)
        c.prepare(root);

    // The library, the manifest and every listed file, served from memory
    // so that names no file system takes can be served as well.
    QTemporaryDir scratch;
    TestHttpServer server;
    QList<TestDb::GameRow> games{{"Game", uuid, nickname, QVariant(), "", 1, 0},
                                 {"Safe", "S0", "safe", QVariant(), "", 1, 0}};
    games << c.extra;
    QMap<QString, qsizetype> keys; // request keys taken by a hostile body
    QList<TestDb::ClientRow> clients;
    for (const QString& value : c.clientFiles) {
        const QString filepath = Expand(value, root);
        const QByteArray body = NewBody(value);
        clients.append({kClient, filepath, TestDb::Md5(body), body.size()});
        Serve(server, keys, filepath, body);
    }
    TestDb::WriteLibrary(scratch.filePath(QStringLiteral("library.db")), games, clients);
    server.setFile(QStringLiteral("library.db"),
                   FileBytes(scratch.filePath(QStringLiteral("library.db"))));
    QList<TestDb::FileRow> rows;
    for (const QString& value : c.files) {
        const QString filepath = Expand(value, root);
        const QByteArray body = NewBody(value);
        rows.append({filepath, TestDb::Md5(body), body.size(), kHere});
        Serve(server, keys, nickname + QLatin1Char('/') + filepath, body);
    }
    TestDb::WriteManifest(scratch.filePath(QStringLiteral("patch.db")), rows);
    Serve(server, keys, nickname + QStringLiteral("/patch.db"),
          FileBytes(scratch.filePath(QStringLiteral("patch.db"))));

    QStringList owned{QStringLiteral("work/library.db"), QStringLiteral("work/kel.log")};
    if (c.listed)
        owned << QStringLiteral("work/") + uuid;
    if (c.relocated)
        owned << QStringLiteral("moved");
    const auto before = DiskTree::SnapshotExcept(root, owned);

    PortalSettings settings;
    settings.strWebUrl = "http://127.0.0.1";
    settings.nWebPort = server.port();
    const QString ask = c.ask.isEmpty() ? uuid : c.ask;
    settings.strUuid = ask.toLocal8Bit().toStdString();
    settings.nDownloadMode = DownloadMode::Download;
    settings.bStart = true; // the dialog closes by itself
    DialogRecorder recorder;
    QByteArray printed;
    {
        MainWindow window(&settings);
        OutputCapture output;
        window.refreshLibrary();
        // The unattended run follows the first lists; once tiles exist and
        // the window builds no more, it is over.
        QTRY_VERIFY_WITH_TIMEOUT(
            !window.findChildren<GameEntry*>().isEmpty() && !window.isBuilding(), kRunTimeout);
        printed = output.text();
    }

    if (c.listed) {
        QCOMPARE(recorder.dialogs, 1);
        QVERIFY2(recorder.lines.contains(kFinished), qPrintable(recorder.lines.join('|')));
    } else {
        QCOMPARE(recorder.dialogs, 0);
        QCOMPARE(printed, QByteArray("Game not found: ") + settings.strUuid.c_str() + "\n");
        QCOMPARE(server.requests().size(), 1); // the library only
    }
    for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
        QVERIFY2(TestDb::ReadFile(it.key()) == it.value(), qPrintable(it.key()));

    const auto after = DiskTree::SnapshotExcept(root, owned);
    QVERIFY2(before == after, qPrintable(DiskTree::Differences(before, after).join(", ")));
    if (!c.refusedLink.isEmpty()) {
        const QString log = QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("kel.log")));
        QVERIFY2(log.contains(c.refusedLink + QStringLiteral(" is a link that no file of the "
                                                             "game created")),
                 qPrintable(log));
    }
}

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
