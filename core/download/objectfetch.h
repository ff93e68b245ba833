#pragma once

#include "download/chunkindex.h"
#include "download/rundefaults.h"
#include "download/servercursor.h"
#include "download/throttledread.h"
#include "library/transferpace.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// One immutable object (a chunk index, or a chunk: a range of its file's
// object, Options::place) fetched into memory with a GET under the
// launcher's request rules (a chunk with one single range, only the rest of
// it when its first bytes are known: setKnownPrefix), and accepted only
// when its SHA-256 is the one that names it. It is asked for where a whole file is
// (ServerCursor, on the run's shared ServerList): with one server, cut
// connections, server errors and damaged bodies are tried again with
// back-off; with mirrors, each of those and a 404 (a mirror not yet in
// step) move on to the next server at once, and count towards skipping the
// server for the rest of the run. It lives in the run's worker thread.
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
    void setKnownPrefix(const QByteArray& bytes) { prefix = bytes; }
    // The known prefix's bytes when the object was completed from it.
    quint64 prefixUsed() const { return usedPrefix; }

    // done() follows later, never from within start().
    void start();
    void cancel();

    const QByteArray& body() const { return data; }
    // Body bytes of the object that arrived over every try, good or not
    // (error pages are not counted).
    quint64 bytesReceived() const { return received; }
    int requests() const { return sent; }

signals:
    // Bytes of a body that just arrived, for the run's byte count.
    void arrived(quint64 bytes);
    void done(ObjectFetch::Result result, const QString& reason);

private:
    void request();
    void receive();
    void ended();
    void retryOrFail(ItemOutcome outcome, const QString& reason);
    void askNext(ServerCursor::Next next, Result result, const QString& reason);
    void pieceEnded(int status, const QByteArray& contentRange);
    void finish(Result result, const QString& reason);
    void dropReply();

    QNetworkAccessManager* manager;
    QString sha256;
    Options options;
    ServerCursor cursor;
    const std::atomic_bool* cancelFlag;
    QPointer<QNetworkReply> reply;
    PaceWatch pace;
    QTimer retryTimer;
    ThrottledRead throttle;
    QByteArray data;
    QByteArray prefix;
    QByteArray rangeExpected; // the start of the Content-Range a piece must have
    quint64 usedPrefix = 0;
    quint64 received = 0;
    int attempt = 0;   // tries that count against the attempts
    int sent = 0;      // requests, a range refused and asked again included
    bool over = false; // the body passed the limit
    bool finished = false;
};
