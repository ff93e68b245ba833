#pragma once

#include <QString>
#include <QTextStream>

class SigningKey;

// Files of at least this many bytes are published in chunks too.
inline constexpr qint64 kDefaultChunkThreshold = qint64(8) << 20;

struct PublishOptions
{
    const SigningKey* key = nullptr; // signs library.db when given
    qint64 chunkThreshold = kDefaultChunkThreshold;
    // Read every source file and every file of the served tree, trusting
    // no record of the last publish.
    bool verifyAll = false;
    // Keep a compressed form of each game file's object beside it where
    // that saves at least 5% (CompressObjects).
    bool compress = false;
};

// kel_publish SOURCE OUTPUT: checks the whole content folder and the output
// folder first and writes nothing when anything is wrong; otherwise builds
// the next complete tree beside the served one (unchanged files linked,
// changed ones copied, then every manifest and library.db, and with a key
// library.db.sig), serves it by switching OUTPUT/current in one step, and
// removes trees retired long enough ago (see OutputTrees). Every file is
// also an object named by its SHA-256 (see TreeObjects). It holds OUTPUT's
// lock before it reads anything there; a second run refuses. Returns the
// exit status: 0 done, 1 failed.
int Publish(const QString& source, const QString& output, QTextStream& out, QTextStream& err,
            const PublishOptions& options = PublishOptions());
