#pragma once

#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "download/streamingfile.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>

class QNetworkAccessManager;
class QNetworkReply;

// One file fetched from the server into its place: the request (with the
// launcher's request rules), streaming to a partial file, continuing a
// partial file kept by an earlier run, retrying transient failures with
// back-off, and the store step. It lives in the run's worker thread.
class FileTransfer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        int port = 80;
        int attempts = 3;      // tries for transient failures, the first included
        int backoffMs = 500;   // wait before the second try; doubled for each further one
        int stallMs = 30000;   // no byte for this long counts as a cut connection
        bool resumable = true; // a partial file may be kept and continued
        quint64 limit = 0;     // most bytes the body may have; 0: no limit
        StreamingFile::ContentCheck check;
        const GameInfo* game = nullptr; // whose folders may be the player's links
    };

    FileTransfer(QNetworkAccessManager* manager, const DownloadItem& item, const Options& options,
                 const std::atomic_bool* cancel, QObject* parent = nullptr);
    ~FileTransfer() override;

    const DownloadItem& item() const { return entry; }

    // Starts the transfer; done() follows later, never from within start().
    void start();
    // Stops at once; what arrived is kept for the next run when it can be
    // continued. done() reports Cancelled.
    void cancel();

signals:
    void started();
    // The file's bytes so far; once before started() when a kept partial
    // file is continued, with what it holds.
    void progress(quint64 received, quint64 size);
    void networkError(int code);
    void done(ItemOutcome outcome, const QString& reason);

private:
    void request();
    bool takeHeaders();
    void receive();
    void ended();
    void stalled();
    void fail(ItemOutcome outcome, const QString& reason, bool keepPartial);
    void retryOrFail(ItemOutcome outcome, const QString& reason);
    void dropReply();
    void report(bool force);

    QNetworkAccessManager* manager;
    DownloadItem entry;
    Options options;
    const std::atomic_bool* cancelFlag;
    StreamingFile file;
    QPointer<QNetworkReply> reply;
    QTimer stallTimer;
    QTimer retryTimer;
    PartialInfo info;
    int attempt = 0;
    bool headersTaken = false;
    bool rangeAsked = false;
    bool rangeRefused = false; // the server botched a range: fetch from the start
    bool writing = true;       // the answer's body is the file
    qint64 announced = -1;     // Content-Length of the answer, -1 when unknown
    quint64 bodyStart = 0;     // bytes of the file before this answer's body
    bool finishedFlag = false;
    QElapsedTimer sinceReport;
    quint64 lastPercent = ~quint64(0);
};
