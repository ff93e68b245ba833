#pragma once

#include <QByteArray>
#include <QString>

// One game of the library, as the list builder reads it from library.db.
struct GameInfo
{
    QString title;
    QString description;
    QString nickname;
    QString uuid;
    QByteArray icon;
    bool installed = false;
};
