#pragma once

#include <QString>
#include <QtGlobal>

// What a game's tile shows of the download, patch or repair run that
// concerns it. The controller of the game actions sets it; the tile only
// shows it.
struct RunStatus
{
    enum class Phase
    {
        None,       // no run: the tile shows the game's installed state
        Queued,     // waiting for the run ahead of it
        InUse,      // waiting for another launcher to let go of the game
        Verifying,  // checking the files on disk
        Running,    // fetching: percent and speed say how far
        Paused,     // stopped by the player, to be resumed
        Failed,     // ended with files not stored: Retry
        Offline,    // every server was unreachable: the queue holds and tries
                    // again by itself in retrySeconds
        Incomplete, // cut off in an earlier session: Resume
    };
    Phase phase = Phase::None;
    int percent = 0;            // 0..100 of the bytes to fetch
    quint64 bytesPerSecond = 0; // measured over bytes actually received
    QString detail;             // what the run did, in a sentence, for Failed
    QString reason;             // why it failed, in a few words ("server unreachable")
    int retrySeconds = 0;       // Offline: seconds until the next try
};
