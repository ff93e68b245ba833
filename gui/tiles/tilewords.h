#pragma once

#include "actions/runstatus.h"
#include "library/gameinfo.h"

#include <QLocale>
#include <QString>

// What a tile says of its game under the title, and the one action its
// button offers, from the game's installed state, an interrupted run left
// on disk and the run in progress, if any.
enum class TileAction
{
    None, // a run is under way: nothing to start
    Play,
    Install,
    Resume,
    Retry,
    Update, // the library publishes another version of an installed game
};

struct TileLook
{
    TileLook() = default;
    TileLook(const QString& words, TileAction main, const QString& more = QString())
        : state(words), action(main), tip(more)
    {
    }
    QString state;
    TileAction action = TileAction::None;
    QString tip; // more than the state's line can hold (what a failed run did)
};

// incomplete: a run of the game was cut off and left it unfinished.
TileLook DescribeTile(const GameInfo& game, bool incomplete, const RunStatus& run,
                      const QLocale& locale = QLocale());

// "Servers unreachable – retrying in 20 s": a run the queue holds through
// an outage, on the tile and in the downloads panel alike.
QString OfflineText(const RunStatus& run);

// "Play", "Download", "Resume", "Retry", "Update"; empty for None.
QString ActionText(TileAction action);

// "1.2 GiB", "512 bytes": a size as the player reads it; empty when unknown.
QString SizeText(qint64 bytes, const QLocale& locale = QLocale());
