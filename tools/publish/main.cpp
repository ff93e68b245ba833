// kel_publish SOURCE OUTPUT: turns a content folder into the tree a static
// web server hands to the launcher (library.db, one manifest per game, the
// game files and the client builds), or brings such a tree up to date.
#include "publisher.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 1 && (arguments.first() == QLatin1String("-h") ||
                                  arguments.first() == QLatin1String("--help"))) {
        out << "usage: kel_publish SOURCE OUTPUT\n"
               "  Publishes the games in SOURCE/games/<nickname>/ and the client builds in\n"
               "  SOURCE/clients/client_<platform>_<major>_<minor>/ into OUTPUT, ready for\n"
               "  any static web server, whose root is OUTPUT/current. Updating an existing\n"
               "  OUTPUT copies only changed files into a new tree and then switches\n"
               "  OUTPUT/current to it in one step.\n";
        return 0;
    }
    if (arguments.size() != 2) {
        err << "usage: kel_publish SOURCE OUTPUT" << Qt::endl;
        return 1;
    }
    return Publish(arguments.at(0), arguments.at(1), out, err);
}
