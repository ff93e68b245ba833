/*
 * Drives one DownloadRun through a local event loop, gathering each itemDone by path, and reads
 * the summary even when time ran out.
 */
#include "support/runtoend.h"

#include "support/testdb.h"

#include <QSignalSpy>

FinishedRun RunToEnd(const DownloadRun::Settings& settings, DownloadMode mode, int timeoutMs)
{
    FinishedRun result;
    DownloadRun run(TestDb::Game(), mode, settings);
    QObject::connect(&run, &DownloadRun::itemDone,
                     [&](int, const QString& path, ItemOutcome outcome, const QString& reason) {
                         result.outcomes.insert(path, outcome);
                         result.reasons.insert(path, reason);
                     });
    QSignalSpy finished(&run, &DownloadRun::finished);
    run.start();
    // The spy counts a finish sent inside start(), which wait() alone would miss.
    result.ended = finished.wait(timeoutMs) || finished.count() == 1;
    result.summary = run.summary();
    return result;
}
