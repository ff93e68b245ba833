#pragma once

#include "download/chunkindex.h"
#include "download/fetch.h"
#include "download/memorysink.h"
#include "download/rundefaults.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// One immutable object (a chunk index, or a chunk: a range of its file's
// object, Options::place) fetched into memory (MemorySink) by the run's one
// Fetch, and accepted only when its SHA-256 is the one that names it. It is asked for where a whole
// file is (ServerCursor, on the run's shared ServerList): with one server, cut connections, server
// errors and damaged bodies are tried again with back-off; with mirrors, each of those and a 404 (a
// mirror not yet in step) move on to the next server at once, and count towards skipping the server
// for the rest of the run. It lives in the run's worker thread.
class ObjectFetch : public QObject
{
    Q_OBJECT

public:
    enum class Result
    {
        Fetched,   // body() holds the object, its SHA-256 checked
        Missing,   // the server has no such object (404, 410)
        Failed,    // still failing after every try, or refused outright
        Cancelled, // the run was stopped
    };
    Q_ENUM(Result)

    struct Options
    {
        int port = RunDefaults::kPort;
        RunDefaults::RetryPolicy retry;
        qint64 limit = 0; // most bytes the body may have
        // The run's servers; without them (or with none), the object is
        // asked for at baseUrl and port only.
        std::shared_ptr<ServerList> servers;
        QString baseUrl;
        // Set for a chunk: its bytes are this range of another object, asked
        // for with a single range; only a 206 with that very range is
        // taken (a 200 of the whole object is not the chunk).
        std::optional<ChunkIndex::Place> place;
    };

    ObjectFetch(QNetworkAccessManager* manager, const QString& sha256, const Options& options,
                const std::atomic_bool* cancel, QObject* parent = nullptr);
    ~ObjectFetch() override;

    // Bytes a chunk is expected to start with (the old last chunk of a file
    // that grew): only the rest of its range is asked for, and the digest
    // is checked over both. When the result does not match, the whole
    // range is asked for.
    void setKnownPrefix(const QByteArray& bytes) { sink.setKnownPrefix(bytes); }
    // The known prefix's bytes when the object was completed from it.
    quint64 prefixUsed() const { return sink.prefixUsed(); }

    // done() follows later, never from within start().
    void start();
    void cancel();

    const QByteArray& body() const { return sink.body(); }
    // Body bytes of the object that arrived over every try, good or not
    // (error pages are not counted).
    quint64 bytesReceived() const { return received; }
    int requests() const { return fetch.requests(); }

signals:
    // Bytes of a body that just arrived, for the run's byte count.
    void arrived(quint64 bytes);
    void done(ObjectFetch::Result result, const QString& reason);

private:
    MemorySink sink;
    Fetch fetch;
    quint64 received = 0;
};
