#include "download/objectfetch.h"

#include "library/gamepaths.h"
#include "library/requestrules.h"

namespace {

// An object has no path of today: it is asked for by its name alone. A
// chunk's frame is a range of the compressed object, which the item names
// by its frames.
DownloadItem ObjectItem(const QString& sha256, const std::optional<ChunkIndex::Place>& place,
                        const QString& baseUrl)
{
    DownloadItem item;
    item.sha256 = (place ? place->object : sha256).toLower();
    item.serverPath = GamePaths::ObjectServerPath(item.sha256);
    if (place && place->size > 0) {
        item.frames = {CompressedForm::Frame{place->size, place->length}};
        item.serverPath = place->serverPath;
    }
    item.path = item.serverPath;
    item.url = RequestRules::JoinUrl(baseUrl, item.serverPath);
    return item;
}

Fetch::Options FetchOptions(const ObjectFetch::Options& options)
{
    Fetch::Options o;
    o.port = options.port;
    o.retry = options.retry;
    o.limit = quint64(qMax<qint64>(options.limit, 0));
    // A compressed frame is bounded by its stored length on the wire; the
    // sink bounds what it decodes to.
    if (options.place && options.place->size > 0)
        o.limit = options.place->length;
    o.servers = options.servers;
    return o;
}

ObjectFetch::Result ResultOf(ItemOutcome outcome)
{
    switch (outcome) {
    case ItemOutcome::Stored:
        return ObjectFetch::Result::Fetched;
    case ItemOutcome::NotOnServer:
        return ObjectFetch::Result::Missing;
    case ItemOutcome::Cancelled:
        return ObjectFetch::Result::Cancelled;
    default:
        return ObjectFetch::Result::Failed;
    }
}

} // namespace

ObjectFetch::ObjectFetch(QNetworkAccessManager* manager, const QString& sha256,
                         const Options& options, const std::atomic_bool* cancel, QObject* parent)
    : QObject(parent), sink(sha256, options.limit, options.place),
      fetch(manager, ObjectItem(sha256, options.place, options.baseUrl), FetchOptions(options),
            &sink, cancel, this)
{
    connect(&fetch, &Fetch::arrived, this, [this](quint64 bytes) {
        received += bytes;
        emit arrived(bytes);
    });
    connect(&fetch, &Fetch::done, this, [this](ItemOutcome outcome, const QString& reason) {
        emit done(ResultOf(outcome), reason);
    });
}

ObjectFetch::~ObjectFetch() = default;

void ObjectFetch::start()
{
    QMetaObject::invokeMethod(&fetch, &Fetch::start, Qt::QueuedConnection);
}

void ObjectFetch::cancel()
{
    fetch.cancel();
}
