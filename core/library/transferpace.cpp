/*
 * Watches a transfer with two timers: arrived restarts silence, while windows ticks on regardless
 * and has windowEnded weigh the bytes counted since the last tick.
 */
#include "library/transferpace.h"

QString TransferPace::windowText() const
{
    return QString::number(double(windowMs) / 1000.0);
}

QString TransferPace::belowFloorText() const
{
    return QStringLiteral("the server sent less than %1 bytes/s for %2 s")
        .arg(floorBytesPerSecond)
        .arg(windowText());
}

PaceWatch::PaceWatch(QObject* parent) : QObject(parent)
{
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, [this] { stall(Stall::Silence); });
    connect(&windows, &QTimer::timeout, this, &PaceWatch::windowEnded);
}

void PaceWatch::watch(const TransferPace& newPace)
{
    // While a watch runs, the new pace is ignored and the count goes on.
    if (windows.isActive())
        return;
    pace = newPace;
    inWindow = 0;
    silence.start(pace.windowMs);
    windows.start(pace.windowMs);
}

void PaceWatch::stop()
{
    silence.stop();
    windows.stop();
}

void PaceWatch::arrived(qint64 bytes)
{
    if (bytes <= 0 || !windows.isActive())
        return;
    inWindow += bytes;
    silence.start(pace.windowMs);
}

// By default a window must bring 4096 * 10000 / 1000 = 40960 bytes; one byte less is a stall.
void PaceWatch::windowEnded()
{
    // A window without a byte is the silence it was, whichever of the two
    // timers came first.
    if (inWindow == 0)
        stall(Stall::Silence);
    else if (inWindow < pace.floorBytes())
        stall(Stall::BelowFloor);
    else
        inWindow = 0;
}

void PaceWatch::stall(Stall how)
{
    // Stopping first keeps the other timer from reporting the same stall and lets a slot call
    // watch() again.
    stop();
    emit stalled(how);
}
