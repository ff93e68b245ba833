#pragma once

#include "download/bandwidthlimiter.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkReply;

// The reading end of one transfer under the speed cap: takes from a reply
// only the bytes the limiter grants and leaves the rest in the reply, whose
// bounded read buffer then holds the server back. When bytes were left
// behind, ready() follows as soon as the cap lets more through, since the
// network layer says nothing more while its buffer stays full. It lives in
// the transfer's thread.
//
// A reply's finished() may come while bytes still wait here: the transfer
// ends only once holding() is false. While it holds bytes the transfer is
// not stalled, whatever its rate: the server sent them, the cap keeps them.
class ThrottledRead : public QObject
{
    Q_OBJECT

public:
    explicit ThrottledRead(QObject* parent = nullptr,
                           BandwidthLimiter* limiter = &BandwidthLimiter::Shared());
    ~ThrottledRead() override;

    // What may be read of reply's body now; all of it without a cap.
    QByteArray read(QNetworkReply* reply);
    // Bytes of the reply wait for the cap.
    bool holding() const { return wake.isActive(); }
    // The reply is let go: no ready() for it, and the transfer no longer
    // shares the budget.
    void stop();

signals:
    void ready();

private:
    BandwidthLimiter* limiter;
    QTimer wake;
    int id = 0; // as a reader of the limiter; 0 while not one
};
