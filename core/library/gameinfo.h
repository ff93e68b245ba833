#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One game of the library, as the list builder reads it from library.db.
struct GameInfo
{
    QString title;
    QString description;
    QString nickname;
    QString uuid;
    QByteArray icon;
    bool installed = false;
    // Bytes a download of the game fetches (its files for this platform and
    // its client), or -1 when the library does not say.
    qint64 downloadBytes = -1;
    // SHA-256 of the manifest the library publishes for the game, lower
    // case; empty when the library names none.
    QString manifestPin;
    // Installed, and the library publishes another version (GameUpdate).
    bool updateAvailable = false;
    // Bytes the update fetches, when the launcher can tell; -1 otherwise.
    qint64 updateBytes = -1;
};
