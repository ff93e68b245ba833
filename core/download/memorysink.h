#pragma once

#include "download/fetchsink.h"

#include <QByteArray>
#include <QString>

// The sink of an immutable object held in memory (a chunk index, a chunk):
// accepted only when its SHA-256 is the one that names it. When its first
// bytes are known (the old last chunk of a file that grew), only the rest
// is asked for with a single range, and the digest is checked over both;
// when the server sends the whole object instead, or the result does not
// match, the object is asked for whole at once.
class MemorySink : public FetchSink
{
public:
    // limit: most bytes the object may have; a chunk's room is taken at
    // once, so its body is not copied into ever larger buffers.
    MemorySink(const QString& sha256, qint64 limit);

    void setKnownPrefix(const QByteArray& bytes) { prefix = bytes; }
    quint64 prefixUsed() const { return usedPrefix; }
    // The object once stored; empty otherwise.
    const QByteArray& body() const { return data; }

    bool prepare(QNetworkRequest* request, const ServerCursor& cursor) override;
    Answer answer(const QNetworkReply& reply, int status, const ServerCursor& cursor) override;
    quint64 held() const override { return quint64(data.size()); }
    bool write(const QByteArray& piece) override;
    Verdict complete(const ServerCursor& cursor) override;
    void close(ItemOutcome outcome, bool keep) override;

private:
    QString sha256;
    qint64 limit;
    QByteArray data;
    QByteArray prefix;
    QByteArray contentRange;
    int status = 0;
    bool rangeAsked = false;
    quint64 usedPrefix = 0;
};
