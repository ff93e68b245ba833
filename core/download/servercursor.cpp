#include "download/servercursor.h"

#include "download/compressedform.h"
#include "download/rowdigest.h"
#include "library/gamepaths.h"
#include "library/requestrules.h"

ServerCursor::ServerCursor(std::shared_ptr<ServerList> servers, const DownloadItem& item,
                           int fallbackPort)
    : list(std::move(servers)), entry(item)
{
    legacy = !list || list->size() == 0 || entry.serverPath.isEmpty();
    if (legacy) {
        current.url = entry.url;
        current.port = fallbackPort;
        return;
    }
    // A compressed object is asked for in place of the plain one; a server
    // without it serves the path of today, as an older tree does.
    if (RowDigest::NamesObject(entry.sha256))
        objectPath = entry.frames.isEmpty() ? GamePaths::ObjectServerPath(entry.sha256)
                                            : CompressedForm::ServerPath(entry.sha256);
    for (int i = 0; i < list->size(); ++i) {
        if (!list->isSkipped(i)) {
            aim(i, !objectPath.isEmpty());
            return;
        }
    }
    none = true;
}

bool ServerCursor::failover() const
{
    return !legacy && list->failover();
}

QString ServerCursor::identity() const
{
    return current.object ? objectPath : current.url;
}

void ServerCursor::aim(int server, bool asObject)
{
    // A server that sent the path when it lacked an object is an older
    // tree: its other objects are not asked for either.
    const bool object = asObject && list->objects(server) != ServerList::Objects::NotServed;
    const Mirrors::Server& at = list->at(server);
    current.server = server;
    current.port = at.port;
    current.object = object;
    current.url = RequestRules::JoinUrl(at.base, object ? objectPath : entry.serverPath);
    fellBack = asObject && !object;
}

ServerCursor::Next ServerCursor::notFound()
{
    if (legacy)
        return Next::GiveUp;
    const bool knownToServe = list->objects(current.server) == ServerList::Objects::Served;
    // An object that is nothing else (a chunk, a chunk index) has no path
    // of today to fall back to.
    const bool onlyObject = entry.serverPath == objectPath;
    if (current.object && !onlyObject && !(failover() && knownToServe)) {
        // An older tree, or one server only: the path of today.
        aim(current.server, false);
        fellBack = true;
        return Next::AskNow;
    }
    if (failover() && (current.object || fellBack))
        return failed(ItemOutcome::NotOnServer,
                      current.object ? QStringLiteral("the object is not there (not yet in step)")
                                     : QStringLiteral("neither the object nor the file is there"));
    return Next::GiveUp;
}

ServerCursor::Next ServerCursor::failed(ItemOutcome outcome, const QString& reason)
{
    if (legacy)
        return Next::GiveUp;
    list->failed(current.server, entry.serverPath, outcome, reason);
    if (!failover())
        return Next::GiveUp;
    return advance();
}

ServerCursor::Next ServerCursor::advance()
{
    const bool asObject = !objectPath.isEmpty();
    for (int i = current.server + 1; i < list->size(); ++i) {
        if (!list->isSkipped(i)) {
            aim(i, asObject);
            return Next::AskNow;
        }
    }
    if (round > 1)
        return Next::GiveUp;
    // Every server failed once: one more round, after a pause.
    for (int i = 0; i < list->size(); ++i) {
        if (!list->isSkipped(i)) {
            round = 2;
            aim(i, asObject);
            return Next::AskAfterPause;
        }
    }
    return Next::GiveUp;
}

void ServerCursor::stored()
{
    if (legacy)
        return;
    list->succeeded(current.server);
    if (current.object)
        list->setObjects(current.server, ServerList::Objects::Served);
    else if (fellBack && list->objects(current.server) == ServerList::Objects::Unknown)
        list->setObjects(current.server, ServerList::Objects::NotServed);
}

std::optional<int> ServerCursor::retryAfter(ItemOutcome outcome, const QString& reason, int tries,
                                            const RunDefaults::RetryPolicy& policy)
{
    if (failover())
        return DelayMs(failed(outcome, reason), policy.backoffMs);
    if (tries < policy.attempts)
        return policy.backoffAfter(tries);
    return std::nullopt;
}

std::optional<int> ServerCursor::DelayMs(Next next, int backoffMs)
{
    switch (next) {
    case Next::AskNow:
        return 0;
    case Next::AskAfterPause:
        return backoffMs;
    case Next::GiveUp:
        break;
    }
    return std::nullopt;
}
