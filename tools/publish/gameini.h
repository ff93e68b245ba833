#pragma once

#include "publishtypes.h"

// The [game] section of games/<nickname>/game.ini, as written, before any
// file it names is looked at.
struct GameIni
{
    QString title;
    QString uuid;
    QString descriptionPath; // relative to the game's folder, may be empty
    QString iconPath;        // relative to the game's folder, may be empty
    int major = 1;
    int minor = 0;
    QList<int> platforms;         // platform codes, ascending, no repeats
    QStringList editablePatterns; // glob patterns relative to files/
};

// Reads path with iniparser. Missing or malformed keys become problems
// naming path; warnings (unknown keys) go to warnings.
GameIni ReadGameIni(const QString& path, Problems& problems, QStringList& warnings);
