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
};

struct TileLook
{
    QString state;
    TileAction action = TileAction::None;
};

// incomplete: a run of the game was cut off and left it unfinished.
TileLook DescribeTile(const GameInfo& game, bool incomplete, const RunStatus& run,
                      const QLocale& locale = QLocale());

// "Play", "Install", "Resume", "Retry"; empty for None.
QString ActionText(TileAction action);

// "1.2 GiB", "512 bytes": a size as the player reads it; empty when unknown.
QString SizeText(qint64 bytes, const QLocale& locale = QLocale());
