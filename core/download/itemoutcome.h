#pragma once

#include <QObject>
#include <QString>

// What became of one file of a download run. The engine sets it where it
// learns what happened; the dialog and the summary switch on it, and only
// Words() turns it into text.
namespace Outcomes {
Q_NAMESPACE

enum class ItemOutcome
{
    Verified,          // the file on disk was already good
    Stored,            // fetched and stored
    NotOnServer,       // the server has no such file (404, 410)
    ServerUnreachable, // no connection to the server
    TransferFailed,    // an error answer, a cut connection, a redirect, too many bytes
    DigestMismatch,    // the bytes arrived but their MD5 is not the published one
    NotSigned,         // the bytes arrived but their SHA-256 is not the one the signed
                       // library names
    Refused,           // the bytes arrived but are not a usable manifest
    CouldNotWrite,     // the disk refused the file (full, no permission)
    NotEnoughSpace,    // the disk has too little room left for the file; the run stopped
    UnsafePath,        // a link on its path inside the game folder
    NoServer,          // no server address is known to the run
    Unreadable,        // the stored manifest cannot be read, so no game file is known
    HeldBack,          // the game's marker, not put in place because another file failed
    Cancelled          // the user stopped the run
};
Q_ENUM_NS(ItemOutcome)

// The outcome in a few words, for the run's summary.
QString Words(ItemOutcome outcome);

// True for outcomes that leave the file as it should be.
inline bool IsGood(ItemOutcome outcome)
{
    return outcome == ItemOutcome::Verified || outcome == ItemOutcome::Stored;
}

} // namespace Outcomes

using Outcomes::ItemOutcome;
