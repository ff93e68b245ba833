/*
 * Maps each outcome of a download run's file to a fixed lower-case English phrase, through one
 * stateless switch that depends on nothing but its argument.
 */
#include "download/itemoutcome.h"

namespace Outcomes {

QString Words(ItemOutcome outcome)
{
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator added to the header but given no phrase here.
    switch (outcome) {
    case ItemOutcome::Verified:
        return QStringLiteral("verified");
    case ItemOutcome::Stored:
        return QStringLiteral("downloaded");
    case ItemOutcome::NotOnServer:
        return QStringLiteral("not found on the server");
    case ItemOutcome::ServerUnreachable:
        return QStringLiteral("server unreachable");
    case ItemOutcome::TransferFailed:
        return QStringLiteral("transfer failed");
    case ItemOutcome::DigestMismatch:
        return QStringLiteral("damaged in transfer");
    // Kept apart from DigestMismatch: there the MD5 differs, here the SHA-256 named by the signed
    // library.
    case ItemOutcome::NotSigned:
        return QStringLiteral("not the file the signed library names");
    case ItemOutcome::Refused:
        return QStringLiteral("refused as not a usable manifest");
    case ItemOutcome::CouldNotWrite:
        return QStringLiteral("could not be written");
    case ItemOutcome::NotEnoughSpace:
        return QStringLiteral("not enough space on the disk");
    case ItemOutcome::UnsafePath:
        return QStringLiteral("refused because of a link in the game folder");
    case ItemOutcome::NoServer:
        return QStringLiteral("no server address known");
    case ItemOutcome::Unreadable:
        return QStringLiteral("manifest could not be read");
    case ItemOutcome::HeldBack:
        return QStringLiteral("held back until every other file is in place");
    case ItemOutcome::Cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enumerators, such as a cast integer; the caller then
    // gets a null string.
    return QString();
}

} // namespace Outcomes
