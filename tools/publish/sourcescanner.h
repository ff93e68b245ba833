#pragma once

#include "publishtypes.h"

// Reads and checks the whole content folder:
//   SOURCE/games/<nickname>/game.ini, files/...   one game each
//   SOURCE/clients/client_<platform>_<major>_<minor>/...   one client build each
// Nothing is written except generated markers, into markerFolder.
PublishSource ScanSource(const QString& source, const QString& markerFolder, Problems& problems,
                         QStringList& warnings);
