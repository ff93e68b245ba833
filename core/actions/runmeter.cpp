/*
 * Turns a run's signals into progress, speed and remaining time. Each transfer's running count is
 * reduced to the bytes it gained, which feed one shared total. That total drives both the speed
 * samples and, once a whole size is set, the progress shown. A transfer must be marked started
 * before its progress counts as received.
 */
#include "actions/runmeter.h"

#include "base/bytesize.h"
#include "download/progressline.h"

namespace {

// Steady enough to read, quick to follow a change of pace.
constexpr qint64 kWindowMs = 5000;
constexpr qint64 kShortestSpanMs = 500;

} // namespace

void RunMeter::bytes(quint64 done, quint64 total)
{
    doneBytes = done;
    // Never below done, so the unsigned subtraction in text() cannot wrap.
    totalBytes = qMax(total, done);
}

void RunMeter::setWhole(quint64 wholeBytes, quint64 onDisk)
{
    whole = wholeBytes;
    base = qMin(onDisk, wholeBytes);
}

quint64 RunMeter::done() const
{
    // A restarted file's bytes are counted again in receivedBytes, so the sum can pass the whole.
    return whole > 0 ? qMin(whole, base + receivedBytes) : doneBytes;
}

quint64 RunMeter::total() const
{
    return whole > 0 ? whole : totalBytes;
}

void RunMeter::transferStarted(int id)
{
    transfers[id].started = true;
}

void RunMeter::transferProgress(int id, quint64 received, qint64 nowMs)
{
    // Counts before the start only set the baseline: 400 kept, then 500 after starting, adds 100.
    Count& count = transfers[id];
    const bool measured = count.started;
    if (measured) {
        // A count that went down is a file started over: all it holds now
        // came with the new answer.
        receivedBytes += received >= count.last ? received - count.last : received;
    }
    count.last = received;
    if (measured)
        sample(nowMs);
}

void RunMeter::transferEnded(int id)
{
    transfers.remove(id);
}

void RunMeter::sample(qint64 nowMs)
{
    samples.append({nowMs, receivedBytes});
    // Drops the oldest while the next is already a full window old, keeping two so a span remains.
    while (samples.size() > 2 && nowMs - samples.at(1).first >= kWindowMs)
        samples.removeFirst();
}

int RunMeter::percent() const
{
    // A game is whole only once its run has ended well.
    if (whole > 0)
        return int(qMin<quint64>(99, done() * 100 / whole));
    return totalBytes > 0 ? int(ProgressPercent(doneBytes, totalBytes)) : 0;
}

quint64 RunMeter::bytesPerSecond() const
{
    if (samples.size() < 2)
        return 0;
    const qint64 span = samples.last().first - samples.first().first;
    if (span < kShortestSpanMs)
        return 0;
    return quint64(double(samples.last().second - samples.first().second) * 1000.0 / double(span));
}

QString RunMeter::text() const
{
    const quint64 doneNow = done();
    const quint64 totalNow = total();
    QString text =
        QStringLiteral("%1 of %2").arg(ByteSize::Text(doneNow), ByteSize::Text(totalNow));
    // A measured speed of zero is shown, an unmeasured one is not.
    if (samples.size() >= 2 && samples.last().first - samples.first().first >= kShortestSpanMs) {
        const quint64 speed = bytesPerSecond();
        text += QStringLiteral(", ") + ByteSize::Speed(speed);
        if (speed > 0 && totalNow > doneNow)
            text += QStringLiteral(", %1 left").arg(Duration(qint64((totalNow - doneNow) / speed)));
    }
    return text;
}

QString RunMeter::Duration(qint64 seconds)
{
    // 3725 seconds reads "1 h 2 min".
    if (seconds >= 3600)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
    if (seconds >= 60)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}
