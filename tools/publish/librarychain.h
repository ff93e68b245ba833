#pragma once

#include <QString>

class ObjectStore;

// The next/ folder of a tree being built (see LibrarySuccessor): the way
// from each of the last libraries published to the one after it, for
// launchers behind a cache that keeps library.db for years.
namespace LibraryChain {

// Once library.db (and, when signed, library.db.sig) are written in tree:
// carries the successor files of base (the served tree; empty for none),
// the newest LibrarySuccessor::kMaxSteps - 1 of them, with the libraries
// and signatures they name as objects; places the new library and its
// signature as objects; and writes the successor of base's library.
// serial: the new library's.
bool Extend(const QString& base, const QString& tree, qint64 serial, ObjectStore& store,
            QString* error);

} // namespace LibraryChain
