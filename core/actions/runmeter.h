#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

// How far a download run is and how fast it goes, from its signals: the
// bytes of its progress bar (done of total) and its speed, measured over
// the bytes that actually came over the network. Bytes an earlier run kept
// (a resumed file reports them before its transfer starts) and bytes
// dropped by a restart of a file are no speed. Times are milliseconds of
// one monotonic clock, given by the caller.
class RunMeter
{
public:
    // The run's progress bar: bytes in place of the bytes to fetch.
    void bytes(quint64 done, quint64 total);
    void transferStarted(int id);
    // A transfer's count of the file's bytes, kept ones included.
    void transferProgress(int id, quint64 received, qint64 nowMs);
    void transferEnded(int id);

    quint64 done() const { return doneBytes; }
    quint64 total() const { return totalBytes; }
    // 0..100 of the bytes to fetch; 0 while nothing is to be fetched.
    int percent() const;
    // Bytes that came over the network so far.
    quint64 received() const { return receivedBytes; }
    // Over the last five seconds; 0 until half a second has been measured.
    quint64 bytesPerSecond() const;

    // "<done> of <total>", then ", <speed>/s" and ", <time> left" once a
    // speed is known: the text below the run's progress bar.
    QString text() const;

    static QString Duration(qint64 seconds);

private:
    void sample(qint64 nowMs);

    quint64 doneBytes = 0;
    quint64 totalBytes = 0;
    quint64 receivedBytes = 0;
    struct Count
    {
        quint64 last = 0;
        bool started = false;
    };
    QHash<int, Count> transfers;
    QList<QPair<qint64, quint64>> samples; // (ms, received), the last five seconds
};
