#pragma once

#include "publishtypes.h"

class SourceWalk;

// Reads SOURCE/clients/: every entry must be a folder named
// client_<platform>_<major>_<minor>; its files form one client build.
// A missing clients/ folder means no client builds.
QList<ClientSource> ScanClients(const SourceWalk& walk, const QString& clientsFolder,
                                Problems& problems);
