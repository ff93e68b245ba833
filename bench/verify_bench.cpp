// The launcher's side of the verify benchmark: checks each file of a list
// the way a repair run checks a game file published in chunks (IsVerified
// with room for the chunks an update would reuse), one file after another,
// and prints the wall-clock and processor milliseconds of all the checks
// and how many files were good.
//
// usage: verify_bench <list> [<versions>]
//   list      in sha256sum's format: "<sha256>  <path>"
//   versions  one path a line, for each file of the list the published
//             version it should be: its chunk index (cut before the clock
//             starts) is given to the check, as a run that fetched the
//             server's index gives it. Without it, the plain digest decides.
#include "download/fileverify.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <ctime>

namespace {

qint64 ProcessCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2 && args.size() != 3) {
        std::fprintf(stderr, "usage: verify_bench <sha256sum list> [<versions>]\n");
        return 2;
    }
    QFile list(args.at(1));
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    QList<DownloadItem> items;
    for (const QByteArray& line : list.readAll().split('\n')) {
        if (line.size() < 67)
            continue;
        DownloadItem item;
        item.sha256 = QString::fromLatin1(line.left(64));
        item.localPath = QString::fromLocal8Bit(line.mid(66));
        // Any index: only whether the row names one matters to the check.
        item.chunksSha256 = QString(64, QLatin1Char('0'));
        items.append(item);
    }
    QList<QList<Chunk>> indexes(items.size());
    if (args.size() == 3) {
        QFile versions(args.at(2));
        if (!versions.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(2)));
            return 1;
        }
        const QList<QByteArray> paths = versions.readAll().split('\n');
        for (qsizetype i = 0; i < items.size() && i < paths.size(); ++i)
            indexes[i] = CutFile(QString::fromLocal8Bit(paths.at(i)));
    }
    QElapsedTimer clock;
    clock.start();
    const qint64 cpuStart = ProcessCpuMs();
    int good = 0;
    for (qsizetype i = 0; i < items.size(); ++i) {
        LocalChunks chunks;
        if (IsVerified(items.at(i), nullptr, &chunks,
                       indexes.at(i).isEmpty() ? nullptr : &indexes.at(i)))
            ++good;
    }
    std::printf("%lld %lld %d %lld\n", static_cast<long long>(clock.elapsed()),
                static_cast<long long>(ProcessCpuMs() - cpuStart), good,
                static_cast<long long>(items.size()));
    return 0;
}
