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
    // Progress of the whole game instead, for a game being installed:
    // onDisk bytes were there when the run started, and what arrives over
    // the network adds to them. done(), total(), percent() and text() then
    // all count the game, so no two of them tell different measures.
    void setWhole(quint64 wholeBytes, quint64 onDisk);
    void transferStarted(int id);
    // A transfer's count of the file's bytes, kept ones included.
    void transferProgress(int id, quint64 received, qint64 nowMs);
    void transferEnded(int id);

    quint64 done() const;
    quint64 total() const;
    // 0..100 of the bytes to fetch (of the game, with setWhole: then below
    // 100 until the run ends); 0 while nothing is to be fetched.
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
    quint64 whole = 0; // setWhole: the game's bytes; 0: the bytes to fetch
    quint64 base = 0;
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
