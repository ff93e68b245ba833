#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>

class QFile;
class QIODevice;

// The one way a file gets new content, in the launcher and the publisher.
// The bytes are written beside the target, made durable (fsync), renamed
// over the target, and then the folder's entry is made durable as well. So
// whatever ends the program or the machine (a kill, a crash, a power cut),
// the name holds its old content or the whole new one. Without the first
// sync a power cut can leave the new name on blocks never written (an empty
// file under a name that promises content); without the last, the rename
// itself may be undone.
namespace AtomicFile {

// Which step failed, set where it happened; Words() turns it into text.
enum class Failure
{
    None,
    CannotCreate,     // the file beside the target cannot be made (no permission, no room)
    CannotWrite,      // writing the bytes failed or fell short
    CannotSync,       // the bytes cannot be made durable
    CannotRename,     // the new file cannot take the target's name
    CannotSyncFolder, // in place, but the folder's entry cannot be made durable
};

struct Outcome
{
    Failure failure = Failure::None;
    int systemError = 0; // errno, when the system gave one

    bool ok() const { return failure == Failure::None; }
    explicit operator bool() const { return ok(); }
};

// "could not be written to the disk: <the system's words>" and the like; empty
// for success.
QString Words(const Outcome& outcome);

// Saves content as path. The new file takes the permissions of the file it
// replaces; a new one gets the usual ones (0666 less the umask).
Outcome Write(const QString& path, QByteArrayView content);

// The same for content too big to hold: fill writes it into the new file
// and returns false when it could not (CannotWrite).
Outcome Write(const QString& path, const std::function<bool(QIODevice& file)>& fill);

// Makes file (written at temporary, still open) durable, closes it and
// renames it over path.
Outcome Commit(QFile& file, const QString& temporary, const QString& path);

// Makes the file written and closed at temporary durable and renames it
// over path.
Outcome Replace(const QString& temporary, const QString& path);

// Renames from to to (a file, a folder or a link, already durable) and makes
// the entries of the folders involved durable.
Outcome Rename(const QString& from, const QString& to);

// Renames the file written and closed at temporary over path with no sync
// at all: for a file of a folder that SyncTree makes durable as a whole
// before anything relies on it (a tree that is not served yet). One wait
// for the whole tree instead of two for each of its files.
Outcome Place(const QString& temporary, const QString& path);

// Makes the content of the file, or the entries of the folder, at path
// durable.
Outcome Sync(const QString& path);

// Makes folder and everything below it durable: each file's content and
// each folder's entries. Links are not followed. One sync of each file
// system the tree spans (syncfs), not one for each file: a tree of
// thousands of files costs one wait.
Outcome SyncTree(const QString& folder);

// What reached the disk, in order, for the tests that check that a sync
// comes before the rename relying on it. The watcher may be called from any
// thread; an empty one stops watching.
enum class Step
{
    Synced,           // path: the file or folder made durable
    Renamed,          // path: the new name
    FileSystemSynced, // path: a folder on the file system made durable whole
};
void Watch(std::function<void(Step, const QString& path)> watcher);

} // namespace AtomicFile
