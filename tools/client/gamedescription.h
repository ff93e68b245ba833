#pragma once

#include <QString>
#include <QStringList>

// What the demo client can tell about the game it was started for. The
// launcher starts it in the game's uuid folder, which holds one game folder
// (named by the game's nickname) with the game's marker game.kel; the
// launcher's own library.db lies one folder up.
struct GameDescription
{
    QString folder;        // the working directory
    QString uuid;          // name of the working directory
    QStringList nicknames; // subfolders holding a game.kel that names uuid
    QString title;         // from ../library.db, empty when not found
};

GameDescription DescribeGame(const QString& folder);

// The lines the window shows.
QString DescriptionText(const GameDescription& game);
