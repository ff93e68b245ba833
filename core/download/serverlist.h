#pragma once

#include "download/itemoutcome.h"
#include "library/mirrors.h"

#include <QList>
#include <QString>

// The servers one run fetches from, in the order they are asked, and what
// the run has learnt about each so far. Every transfer of the run shares
// one list, in the run's worker thread (it has no lock of its own).
//
// With more than one server a failed request moves on to the next server
// at once (failover); a server whose requests failed kFailuresToSkip times
// in a row is not asked again during the run. Every failure and every skip
// is written to the program log, one line each.
class ServerList
{
public:
    static constexpr int kFailuresToSkip = 3;

    // Whether a server has the objects named by SHA-256, as far as the run
    // has seen: an older tree has only the paths of today.
    enum class Objects
    {
        Unknown,
        Served,   // it sent an object that was then stored
        NotServed // it lacked an object and sent the file at its path instead
    };

    explicit ServerList(const QList<Mirrors::Server>& servers);

    int size() const { return int(entries.size()); }
    const Mirrors::Server& at(int index) const { return entries.at(index).server; }
    // More than one server: failures move on instead of trying again.
    bool failover() const { return entries.size() > 1; }

    bool isSkipped(int index) const;
    // A failure at the server for path (below the base), with its outcome
    // and reason. Logged, and counted towards skipping it.
    void failed(int index, const QString& path, ItemOutcome outcome, const QString& reason);
    // A file was stored from the server: its failures are no longer in a row.
    void succeeded(int index);
    // The outcome and reason of the last failure at any server, for a file
    // that finds every server skipped.
    ItemOutcome lastOutcome() const { return lastFailure; }
    QString lastReason() const { return lastWords; }

    Objects objects(int index) const { return entries.at(index).objects; }
    void setObjects(int index, Objects objects) { entries[index].objects = objects; }

private:
    struct Entry
    {
        Mirrors::Server server;
        int failuresInARow = 0;
        Objects objects = Objects::Unknown;
    };
    QList<Entry> entries;
    ItemOutcome lastFailure = ItemOutcome::ServerUnreachable;
    QString lastWords = QStringLiteral("every server failed");
};
