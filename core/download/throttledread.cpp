#include "download/throttledread.h"

#include <QNetworkReply>

ThrottledRead::ThrottledRead(QObject* parent, BandwidthLimiter* bandwidth)
    : QObject(parent), limiter(bandwidth)
{
    wake.setSingleShot(true);
    // Coarse timers may fire a twentieth late, which at a high cap leaves
    // the budget's bucket overflowing between reads.
    wake.setTimerType(Qt::PreciseTimer);
    connect(&wake, &QTimer::timeout, this, &ThrottledRead::ready);
}

ThrottledRead::~ThrottledRead()
{
    stop();
}

QByteArray ThrottledRead::read(QNetworkReply* reply)
{
    wake.stop();
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return QByteArray();
    if (id == 0)
        id = limiter->join();
    const BandwidthLimiter::Grant grant = limiter->take(id, available);
    const QByteArray data = grant.bytes > 0 ? reply->read(grant.bytes) : QByteArray();
    if (reply->bytesAvailable() > 0) {
        // With bytes granted, the next read comes after the other readers'
        // turns in this thread; without, once the budget holds a share.
        wake.start(grant.bytes > 0 ? 0 : grant.waitMs);
    }
    return data;
}

void ThrottledRead::stop()
{
    wake.stop();
    if (id != 0) {
        limiter->leave(id);
        id = 0;
    }
}
