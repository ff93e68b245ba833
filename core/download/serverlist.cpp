/*
 * Keeps a count of failures in a row for each server: failed() raises it, succeeded() clears it,
 * and isSkipped() compares it with the limit.
 */
#include "download/serverlist.h"

#include "base/programlog.h"

ServerList::ServerList(const QList<Mirrors::Server>& servers)
{
    for (const Mirrors::Server& server : servers)
        entries.append({server, 0, Objects::Unknown});
}

bool ServerList::isSkipped(int index) const
{
    // A single server is never skipped, however often it fails, as there is no other to ask.
    return failover() && entries.at(index).failuresInARow >= kFailuresToSkip;
}

void ServerList::failed(int index, const QString& path, ItemOutcome outcome, const QString& reason)
{
    lastFailure = outcome;
    lastWords = reason;
    Entry& entry = entries[index];
    ++entry.failuresInARow;
    if (!failover())
        return; // one server: its failures are reported as they always were
    WriteLog(QStringLiteral("Mirror %1 failed for %2: %3")
                 .arg(entry.server.label(), path, reason)
                 .toLocal8Bit()
                 .toStdString());
    // Equal, not at least: requests already under way may take the count to 4 or 5, and the skip
    // is logged at 3 alone.
    if (entry.failuresInARow == kFailuresToSkip)
        WriteLog(QStringLiteral("Mirror %1 failed %2 times in a row; not asked again in this run")
                     .arg(entry.server.label())
                     .arg(kFailuresToSkip)
                     .toLocal8Bit()
                     .toStdString());
}

void ServerList::succeeded(int index)
{
    entries[index].failuresInARow = 0;
}
