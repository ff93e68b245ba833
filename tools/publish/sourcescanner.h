#pragma once

#include "publishtypes.h"

class DigestRecord;

// Reads and checks the whole content folder:
//   SOURCE/games/<nickname>/game.ini, files/...   one game each
//   SOURCE/clients/client_<platform>_<major>_<minor>/...   one client build each
// Nothing is written except generated markers, into markerFolder. record,
// when given, spares reading the files unchanged since the last publish.
// With deferDigests the others are not read either (see SourceWalk).
PublishSource ScanSource(const QString& source, const QString& markerFolder, Problems& problems,
                         QStringList& warnings, DigestRecord* record = nullptr,
                         bool deferDigests = false);
