#pragma once

#include "publishtypes.h"

class SourceWalk;

// Reads one game folder games/<nickname>/: its game.ini, the description
// and icon files it names, and every file below files/. Where files/ has
// no game.kel, a marker naming the uuid is generated into markerFolder and
// published in its place. Returns false when a problem was found.
bool ScanGame(const SourceWalk& walk, const QString& gameFolder, const QString& markerFolder,
              GameSource* game, Problems& problems, QStringList& warnings);
