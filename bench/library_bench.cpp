// Helper of library_bench.sh.
//   library_bench make <folder> <games>
//       writes <folder>/served/library.db with that many games and, in
//       <folder>/work, the game.kel markers of every second game.
//   library_bench run <work folder> <base url> <port> <games>
//       starts the window there as the launcher does, and prints the time
//       from process start to both lists being shown, the time of one more
//       build (the rebuild after every action) until it is on screen, the
//       longest the GUI thread was kept from its event loop during each
//       (the largest gap of a 5 ms timer), the slowest key typed into the
//       filter, and the peak resident memory once the lists are first
//       shown and at the end.
#include "base/portalsettings.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "tiles/gameentry.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QString uuidOf(int i)
{
    return QStringLiteral("%1-0000-4000-8000-bench").arg(i, 8, 16, QLatin1Char('0'));
}

QByteArray iconBytes()
{
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 4, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool execAll(QSqlDatabase& db, const QStringList& statements)
{
    QSqlQuery query(db);
    for (const QString& sql : statements)
        if (!query.exec(sql))
            return false;
    return true;
}

bool writeMarker(const QString& path, const QString& uuid)
{
    const QString name = QStringLiteral("marker");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open() &&
             // Scratch data: no need to wait for the disk after every
             // statement, which made 50,000 markers take minutes on a busy
             // machine.
             execAll(db, {QStringLiteral("PRAGMA synchronous=OFF"),
                          QStringLiteral("CREATE TABLE settings(uuid TEXT)"),
                          QStringLiteral("INSERT INTO settings VALUES('%1')").arg(uuid)});
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

int make(const QString& folder, int games)
{
    QDir().mkpath(folder + QStringLiteral("/served"));
    QDir().mkpath(folder + QStringLiteral("/work"));
    const QString libraryPath = folder + QStringLiteral("/served/library.db");
    QFile::remove(libraryPath);
    const QByteArray icon = iconBytes();
    const QByteArray description = QByteArray("A game of the benchmark library.\n").repeated(8);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "library");
        db.setDatabaseName(libraryPath);
        ok = db.open() &&
             execAll(db, {QStringLiteral("CREATE TABLE games(title TEXT, uuid TEXT, "
                                         "nickname TEXT, icon BLOB, description BLOB, "
                                         "kel_major_version INT, kel_minor_version INT)"),
                          QStringLiteral("CREATE TABLE clients(name TEXT, filepath TEXT, "
                                         "crc TEXT, size INT)")});
        db.transaction();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO games VALUES(?, ?, ?, ?, ?, 1, 0)"));
        for (int i = 0; ok && i < games; ++i) {
            insert.addBindValue(QStringLiteral("Game %1").arg(i));
            insert.addBindValue(uuidOf(i));
            insert.addBindValue(QStringLiteral("game%1").arg(i));
            insert.addBindValue(icon);
            insert.addBindValue(description);
            ok = insert.exec();
        }
        ok = db.commit() && ok;
        db.close();
    }
    QSqlDatabase::removeDatabase("library");
    for (int i = 0; ok && i < games; i += 2) {
        const QString gameFolder = folder + QStringLiteral("/work/%1/game%2").arg(uuidOf(i)).arg(i);
        ok = QDir().mkpath(gameFolder) &&
             writeMarker(gameFolder + QStringLiteral("/game.kel"), uuidOf(i));
    }
    if (!ok)
        std::fprintf(stderr, "library_bench: could not write %s\n", qPrintable(folder));
    return ok ? 0 : 1;
}

// The largest gap between two ticks of a 5 ms timer: how long the GUI
// thread was kept from its event loop at most.
class StallMeter
{
public:
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (qEnvironmentVariableIsSet("LIBRARY_BENCH_GAPS") && now - last > 20000000)
                std::fprintf(stderr, "gap of %.1f ms ending at %.1f ms\n", (now - last) / 1e6,
                             now / 1e6);
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    void start()
    {
        longest = 0;
        clock.start();
        last = 0;
        timer.start(5);
    }
    // Longest gap so far, counting the one still open.
    double stopMs()
    {
        timer.stop();
        longest = std::max(longest, clock.nsecsElapsed() - last);
        return longest / 1e6;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
};

double peakMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

int run(QElapsedTimer& sinceStart, const QString& folder, const QString& baseUrl, int port,
        int games)
{
    if (!QDir::setCurrent(folder))
        return 1;
    PortalSettings settings;
    settings.strWebUrl = baseUrl.toStdString();
    settings.nWebPort = port;
    StallMeter stalls;
    stalls.start();
    MainWindow window(&settings);
    window.refreshLibrary();
    setPortalWindowTitle(&window, "");
    window.show();
    if (qEnvironmentVariableIsSet("LIBRARY_BENCH_GAPS")) {
        QObject::connect(&window, &MainWindow::gameListBuilt, [&] {
            std::fprintf(stderr, "lists shown at %.1f ms\n", sinceStart.nsecsElapsed() / 1e6);
        });
        QTimer::singleShot(0, [&] {
            std::fprintf(stderr, "event loop at %.1f ms\n", sinceStart.nsecsElapsed() / 1e6);
        });
    }

    GameTileList* installed = window.installedList();
    GameTileList* available = window.availableList();
    // Built means both lists hold every game and the tiles in view are on
    // screen.
    auto shown = [](GameTileList* list) {
        const QList<GameEntry*> tiles = list->tiles();
        return list->count() == 0 || (!tiles.isEmpty() && tiles.last()->isVisible());
    };
    auto built = [&] {
        return !window.isBuilding() && installed->count() + available->count() == games &&
               shown(installed) && shown(available);
    };
    // The finish step of the transfer stores library.db (the script removes
    // it before each run): from then on the stall counts against the list,
    // not Qt's start-up.
    StallMeter afterArrival;
    bool arrived = false;
    // Lists shown without every game: the library did not arrive whole.
    bool listsSeen = false;
    QObject::connect(&window, &MainWindow::gameListBuilt, [&] { listsSeen = true; });
    auto wrong = [&] {
        return listsSeen && !window.isBuilding() &&
               installed->count() + available->count() != games;
    };
    auto waitBuilt = [&](const QElapsedTimer& since) {
        // A loop of our own: quitting the application would close the
        // window.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!arrived && QFile::exists(QStringLiteral("library.db"))) {
                arrived = true;
                afterArrival.start();
                if (qEnvironmentVariableIsSet("LIBRARY_BENCH_GAPS"))
                    std::fprintf(stderr, "library.db stored at %.1f ms\n",
                                 sinceStart.nsecsElapsed() / 1e6);
            }
            if (built() || wrong() || since.elapsed() > 600000) {
                // What the new widgets left queued is part of the cost
                // before the window answers again.
                QCoreApplication::sendPostedEvents();
                poll.stop();
                loop.quit();
            }
        });
        poll.start(1);
        loop.exec();
    };
    waitBuilt(sinceStart);
    const qint64 startToLists = sinceStart.nsecsElapsed();
    const double startStall = stalls.stopMs();
    const double arrivalStall = afterArrival.stopMs();
    if (!built()) {
        std::fprintf(stderr, "library_bench: lists not built (%d games)\n",
                     int(installed->count() + available->count()));
        return 1;
    }
    const int installedGames = installed->count();
    const double startPeak = peakMiB();

    stalls.start();
    QElapsedTimer rebuild;
    rebuild.start();
    window.populateGameList();
    waitBuilt(rebuild);
    const qint64 rebuildNs = rebuild.nsecsElapsed();
    const double rebuildStall = stalls.stopMs();

    // Typing into the filter, one key at a time: the slowest key.
    auto* filter = window.findChild<QLineEdit*>(QStringLiteral("lineEdit_Filter"));
    qint64 slowestKey = 0;
    for (const QString& text : {QStringLiteral("g"), QStringLiteral("ga"), QStringLiteral("gam"),
                                QStringLiteral("game 9"), QStringLiteral("game 99"),
                                QStringLiteral("game 9"), QString()}) {
        QElapsedTimer key;
        key.start();
        filter->setText(text);
        QCoreApplication::sendPostedEvents();
        slowestKey = std::max(slowestKey, key.nsecsElapsed());
    }

    std::printf("games=%d installed=%d start_to_lists_ms=%.1f start_stall_ms=%.1f "
                "arrival_stall_ms=%.1f rebuild_ms=%.1f rebuild_stall_ms=%.1f filter_key_ms=%.1f "
                "start_peak_mib=%.1f peak_mib=%.1f\n",
                games, installedGames, startToLists / 1e6, startStall, arrivalStall,
                rebuildNs / 1e6, rebuildStall, slowestKey / 1e6, startPeak, peakMiB());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("make") && argc == 4) {
        QCoreApplication app(argc, argv);
        return make(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    }
    if (mode == QLatin1String("run") && argc == 6) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return run(sinceStart, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                   std::atoi(argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: library_bench make <folder> <games>\n"
                         "       library_bench run <work folder> <base url> <port> <games>\n");
    return 2;
}
