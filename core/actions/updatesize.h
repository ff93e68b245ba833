#pragma once

#include "download/downloadrun.h"
#include "library/gameinfo.h"

#include <QString>
#include <QtGlobal>

// How much an update of an installed game fetches, before it runs: the
// manifest the library pins now is asked of the servers (a small file,
// taken only when its SHA-256 is the pin) and compared with the one the
// game's folder keeps. The update fetches the files that are new or whose
// digest changed; their sizes add up to the answer. It is an upper bound
// for a file published in chunks, of which an update takes only the chunks
// it lacks: what those are is known only once the file on disk is read.
namespace UpdateSize {

// The most a manifest may hold before it is no manifest.
inline constexpr qint64 kMaxManifestBytes = qint64(256) << 20;
// -1 when it cannot be told (no server answered, no pin, no stored
// manifest, a manifest that is not the pinned one). Each request goes
// through the run's one fetch with the run's retry policy, so a silent or
// trickling server is left as a run leaves it. Blocks on the network and
// the disk: call it on the pool, never on the GUI thread.
qint64 Measure(const GameInfo& game, const DownloadRun::Settings& settings);

// The bytes of the files listed in the manifest at newer that the one at
// older lacks or lists with another digest, for this system's platform;
// -1 when either cannot be read.
qint64 Changed(const QString& older, const QString& newer);

} // namespace UpdateSize
