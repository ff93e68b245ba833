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

// Shared by --help, which prints it to stdout, and by the error path below, which prints it to
// stderr. A new form or option has to be added here and in the parsing in main.
const char kUsage[] = "usage: kel_publish [--key KEYFILE] SOURCE OUTPUT\n"
                      "       kel_publish --new-key KEYFILE\n"
                      "       kel_publish --push REMOTE OUTPUT\n";

} // namespace

// Picks the mode from the first argument together with the exact number of arguments; whatever
// fits none of the special forms is parsed as a publish. Exit codes are 0 or 1 here, while
// PushToRemote and Publish supply their own.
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
               "  --chunk-threshold BYTES\n"
               "                    publishes each game file of at least BYTES (default\n"
               "                    8388608) in content-defined chunks as well, so launchers\n"
               "                    fetch only the chunks an update changed.\n"
               "  --compress        also keeps each game file zstd-compressed (objects/\n"
               "                    <sha256>.zst) where that saves at least 5%, which newer\n"
               "                    launchers fetch and decode; the plain files stay for\n"
               "                    older ones, so the tree grows by the compressed bytes.\n"
               "  --verify-all      reads every file in SOURCE and in the served tree again,\n"
               "                    where a publish otherwise takes a file whose size, times\n"
               "                    and inode are those the last publish recorded as it was.\n"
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
    // Needs exactly two arguments. With another count the text reaches the option parsing, which
    // does not know it, and ends in the usage message: "--new-key A B" is taken there as an
    // unknown option with the value A.
    if (arguments.size() == 2 && arguments.first() == QLatin1String("--new-key")) {
        QString publicKey;
        QString error;
        if (!SigningKey::Create(arguments.at(1), &publicKey, &error)) {
            err << "kel_publish: " << arguments.at(1) << ": " << error << Qt::endl;
            return 1;
        }
        // Only the public half is printed, on stdout and in the form of a settings line, while
        // errors go to stderr, so the output can be redirected into a file.
        out << "public_key = " << publicKey << Qt::endl;
        return 0;
    }
    if (arguments.size() == 3 && arguments.first() == QLatin1String("--push"))
        return PushToRemote(arguments.at(1), arguments.at(2), out, err);
    // [--key KEYFILE] [--chunk-threshold BYTES] [--verify-all] [--compress] SOURCE OUTPUT, options
    // in any order.
    PublishOptions options;
    // Owns the key, while options.key is only a plain pointer to it. It is declared out here so
    // that it outlives the call to Publish.
    std::unique_ptr<SigningKey> key;
    QString keyFile;
    QStringList operands = arguments;
    bool usable = true;
    // More than two operands must be left, so after the option is taken there are at least two
    // more and taking a value cannot run off the list. "--key K S O" takes two and stops at S O;
    // "--key K S" leaves only S, which the count check below refuses.
    while (usable && operands.size() > 2 && operands.first().startsWith(QLatin1String("--"))) {
        const QString option = operands.takeFirst();
        // The options without a value have to be handled before the next takeFirst, which would
        // otherwise swallow SOURCE as their value.
        if (option == QLatin1String("--verify-all")) {
            options.verifyAll = true;
            continue;
        }
        if (option == QLatin1String("--compress")) {
            options.compress = true;
            continue;
        }
        const QString value = operands.takeFirst();
        // A second --key finds keyFile already filled, falls through to the last branch and is
        // refused as unusable. A repeated --chunk-threshold is accepted, and the last value
        // counts.
        if (option == QLatin1String("--key") && keyFile.isEmpty()) {
            keyFile = value;
        } else if (option == QLatin1String("--chunk-threshold")) {
            bool number = false;
            options.chunkThreshold = value.toLongLong(&number);
            // Both tests are needed: "8M" fails to parse, while "0" and "-5" parse but are below
            // 1. This returns with its own message instead of the usage text.
            if (!number || options.chunkThreshold < 1) {
                err << "kel_publish: --chunk-threshold: \"" << value
                    << "\" is not a number of bytes of at least 1" << Qt::endl;
                return 1;
            }
        } else {
            usable = false;
        }
    }
    // The test for "--" catches an option the loop never looked at because only two operands were
    // there: "--verify-all OUT" would otherwise publish from a folder named --verify-all.
    if (!usable || operands.size() != 2 || operands.first().startsWith(QLatin1String("--"))) {
        err << kUsage;
        err.flush();
        return 1;
    }
    if (!keyFile.isEmpty()) {
        QString error;
        // Loaded before Publish is called, so an unusable key file ends the run before publishing
        // begins.
        key = SigningKey::Load(keyFile, &error);
        if (!key) {
            err << "kel_publish: " << keyFile << ": " << error << Qt::endl;
            return 1;
        }
        options.key = key.get();
    }
    return Publish(operands.at(0), operands.at(1), out, err, options);
}
