#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// How slow a transfer may be before it counts as stalled, for the library
// and for every file and object of a run alike. A server that trickles a
// byte a second holds a transfer as long as one that sends nothing, so
// both are caught: no byte for a whole window, or fewer bytes over a
// window than the floor rate allows.
struct TransferPace
{
    // No byte for this long, or too few over this long, is a stall. With
    // several servers the next one is asked after it.
    static constexpr int kFailoverWindowMs = 10000;
    // A transfer below this rate, averaged over a window, is a stall: 4 KiB/s
    // fetches a chunk of a few MiB in minutes, not hours.
    static constexpr qint64 kFloorBytesPerSecond = 4096;

    int windowMs = kFailoverWindowMs;
    qint64 floorBytesPerSecond = kFloorBytesPerSecond; // 0: only a silence stalls

    // The bytes a window must bring to keep the transfer going.
    qint64 floorBytes() const { return floorBytesPerSecond * windowMs / 1000; }
    // "the server sent less than 4096 bytes/s for 10 s"
    QString belowFloorText() const;
    // The window in seconds as the lines show it: "10", "0.5".
    QString windowText() const;
};

// Applies a TransferPace to one transfer: told of every byte that
// arrives, it says stalled() once a window passed in silence or below the
// floor. A fresh request does not put it off: a server that answers every
// request at once with nothing useful does not keep a transfer alive.
class PaceWatch : public QObject
{
    Q_OBJECT

public:
    enum class Stall
    {
        Silence,    // no byte for a whole window
        BelowFloor, // bytes, but fewer than the floor over a window
    };
    Q_ENUM(Stall)

    explicit PaceWatch(QObject* parent = nullptr);

    // Starts watching unless it already is.
    void watch(const TransferPace& pace);
    void stop();
    bool isWatching() const { return windows.isActive(); }
    // Bytes that just arrived.
    void arrived(qint64 bytes);
    // The rule of the watch running now, or of the last one.
    const TransferPace& rule() const { return pace; }

signals:
    // The transfer has stalled under pace(); the watch has stopped.
    void stalled(PaceWatch::Stall how);

private:
    void windowEnded();
    void stall(Stall how);

    TransferPace pace;
    QTimer silence; // restarted by every byte
    QTimer windows; // ends each window
    qint64 inWindow = 0;
};
