#pragma once

#include "download/downloadrun.h"

#include <QMap>
#include <QString>

// What a download run of the fixture game ended with: the outcome and the
// reason of each path, its summary, and whether it finished in time.
struct FinishedRun
{
    QMap<QString, ItemOutcome> outcomes;
    QMap<QString, QString> reasons;
    DownloadRun::Summary summary;
    bool ended = false;
};

// Runs a run of TestDb::Game() with settings to its end, waiting at most
// timeoutMs.
FinishedRun RunToEnd(const DownloadRun::Settings& settings, DownloadMode mode, int timeoutMs);
