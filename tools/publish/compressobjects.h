#pragma once

#include "publishtypes.h"

#include <QHash>
#include <QString>

class TreeObjects;

// --compress: beside each game file's object, its compressed form
// (CompressedForm), made from the finished object in a step of its own
// after the tree's files are placed. A chunked file is one zstd frame per
// chunk, so each chunk stays one range; any other file is frames of at most
// kFrameBytes, so a cut transfer is continued near where it stopped. The
// compressed object is kept only when it saves at least 5% of the file;
// the manifest records its frames, or an empty text for a file that does
// not compress that well, so that a republish neither compresses again
// what the served tree already has nor tries again what did not pay.
namespace CompressObjects {

inline constexpr quint64 kFrameBytes = quint64(4) << 20;
inline constexpr int kLevel = 3;

struct Summary
{
    qint64 files = 0;      // distinct game file contents looked at
    qint64 compressed = 0; // of them, kept compressed
    qint64 made = 0;       // compressed in this publish (the rest linked)
    qint64 plainBytes = 0; // their bytes
    qint64 wireBytes = 0;  // what a first install fetches: compressed or plain
    qint64 addedBytes = 0; // what the compressed objects add to the tree
};

// The frames text (CompressedForm::Write) for each game file's SHA-256,
// empty for one kept plain. base: the served tree, whose compressed objects
// and manifests are reused unless verifyAll (--verify-all: every file is
// compressed again); tree: the tree being built.
bool Run(const QString& base, const QString& tree, const PublishSource& source,
         TreeObjects& objects, bool verifyAll, QHash<QString, QString>* frames, Summary* summary,
         QString* error);

// Links the compressed form of the object sha256 from the tree other into
// tree, when other has one: kept trees keep what their manifests list.
// False only when it is there and cannot be linked or copied.
bool Adopt(const QString& other, const QString& tree, const QString& sha256, QString* error);

} // namespace CompressObjects
