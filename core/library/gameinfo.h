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
};
