// kel_publish SOURCE OUTPUT: turns a content folder into the tree a static
// web server hands to the launcher (library.db, one manifest per game, the
// game files and the client builds), or brings such a tree up to date.
// With --key the library is signed; --new-key makes the key.
#include "publisher.h"
#include "remotepush.h"
#include "signing.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

const char kUsage[] = "usage: kel_publish [--key KEYFILE] SOURCE OUTPUT\n"
                      "       kel_publish --new-key KEYFILE\n"
                      "       kel_publish --push REMOTE OUTPUT\n";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 1 && (arguments.first() == QLatin1String("-h") ||
                                  arguments.first() == QLatin1String("--help"))) {
        out << kUsage
            << "  Publishes the games in SOURCE/games/<nickname>/ and the client builds in\n"
               "  SOURCE/clients/client_<platform>_<major>_<minor>/ into OUTPUT, ready for\n"
               "  any static web server, whose root is OUTPUT/current. Updating an existing\n"
               "  OUTPUT copies only changed files into a new tree and then switches\n"
               "  OUTPUT/current to it in one step.\n"
               "  --key KEYFILE     signs library.db with the Ed25519 private key in KEYFILE\n"
               "                    (OUTPUT/current/library.db.sig); launchers with the\n"
               "                    matching public_key use only a library that verifies.\n"
               "  --new-key KEYFILE writes a new private key to KEYFILE (mode 0600, never\n"
               "                    over an existing file) and prints the line\n"
               "                    public_key = <base64> for kel_portal.ini. Keep KEYFILE\n"
               "                    off the web server.\n"
               "  --push REMOTE     copies OUTPUT/current to REMOTE with rclone (any remote\n"
               "                    it knows, remote:bucket/path, or a folder): objects\n"
               "                    first, library.db last; removes only what no library\n"
               "                    of the last 24 hours names.\n";
        return 0;
    }
    if (arguments.size() == 2 && arguments.first() == QLatin1String("--new-key")) {
        QString publicKey;
        QString error;
        if (!SigningKey::Create(arguments.at(1), &publicKey, &error)) {
            err << "kel_publish: " << arguments.at(1) << ": " << error << Qt::endl;
            return 1;
        }
        out << "public_key = " << publicKey << Qt::endl;
        return 0;
    }
    if (arguments.size() == 3 && arguments.first() == QLatin1String("--push"))
        return PushToRemote(arguments.at(1), arguments.at(2), out, err);
    if (arguments.size() == 4 && arguments.first() == QLatin1String("--key")) {
        QString error;
        const std::unique_ptr<SigningKey> key = SigningKey::Load(arguments.at(1), &error);
        if (!key) {
            err << "kel_publish: " << arguments.at(1) << ": " << error << Qt::endl;
            return 1;
        }
        return Publish(arguments.at(2), arguments.at(3), out, err, key.get());
    }
    if (arguments.size() != 2 || arguments.first().startsWith(QLatin1String("--"))) {
        err << kUsage;
        err.flush();
        return 1;
    }
    return Publish(arguments.at(0), arguments.at(1), out, err);
}
