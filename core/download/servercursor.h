#pragma once

#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "download/rundefaults.h"
#include "download/serverlist.h"

#include <QString>

#include <memory>
#include <optional>

// Where one file is asked for, request by request. A file whose row names
// a SHA-256 is asked for as the object of that name first; when a server
// lacks the object, as an older tree does, its path of today on the same
// server. With several servers a failure moves on to the next server that
// is not skipped; after the last, one more round follows after a pause,
// and then the file has failed.
class ServerCursor
{
public:
    struct Target
    {
        int server = 0;
        QString url; // URL text, joined with the server's base
        int port = 80;
        bool object = false; // the object named by the file's SHA-256
    };

    enum class Next
    {
        AskNow,        // request target() at once
        AskAfterPause, // request target() after the back-off pause
        GiveUp         // no server is left to ask: the file has failed
    };
    // How long to wait before asking target() again; none when it is GiveUp.
    static std::optional<int> DelayMs(Next next, int backoffMs);

    // An item without a server path is asked for at its url and
    // fallbackPort only, as a single server.
    ServerCursor(std::shared_ptr<ServerList> servers, const DownloadItem& item, int fallbackPort);

    // Several servers: a failure moves on instead of trying the same again.
    bool failover() const;
    // Every server was skipped before this file got its turn.
    bool exhausted() const { return none; }
    // The run's servers; null for an item asked for at its url alone.
    const std::shared_ptr<ServerList>& servers() const { return list; }
    const Target& target() const { return current; }

    // What the bytes of a partial file belong to. An object's name fixes
    // its content on every server; a path of today is one URL's content.
    QString identity() const;

    // The server answered 404 or 410. An object is then asked for at its
    // path on the same server (unless its path is the object's own), or,
    // from a server known to have objects (a mirror not yet in step), at
    // the next server; a path missing after a missing object moves on as
    // well. GiveUp: the file is not on the server.
    Next notFound();

    // The server failed (failover only): it is counted, logged, and the next
    // server is chosen.
    Next failed(ItemOutcome outcome, const QString& reason);

    // The file was stored from target(): what the run learns from that.
    void stored();

    // The one rule after a request that failed for the server's sake, for
    // whole files and objects alike: with several servers the next one at
    // once (failed() counts it against the server), with one the same
    // again after the policy's pause, doubled each time, until tries have
    // reached its attempts. The pause before the next request; none when
    // the fetch has failed.
    std::optional<int> retryAfter(ItemOutcome outcome, const QString& reason, int tries,
                                  const RunDefaults::RetryPolicy& policy);

private:
    void aim(int server, bool asObject);
    Next advance();

    std::shared_ptr<ServerList> list;
    DownloadItem entry;
    QString objectPath; // empty when the row names no SHA-256
    Target current;
    int round = 1;
    bool fellBack = false; // asking the path after the object was missing
    bool none = false;
    bool legacy = false;
};
