#include "actions/runmeter.h"

#include "download/progressline.h"

namespace {

// Steady enough to read, quick to follow a change of pace.
constexpr qint64 kWindowMs = 5000;
constexpr qint64 kShortestSpanMs = 500;

} // namespace

void RunMeter::bytes(quint64 done, quint64 total)
{
    doneBytes = done;
    totalBytes = qMax(total, done);
}

void RunMeter::transferStarted(int id)
{
    transfers[id].started = true;
}

void RunMeter::transferProgress(int id, quint64 received, qint64 nowMs)
{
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
    while (samples.size() > 2 && nowMs - samples.at(1).first >= kWindowMs)
        samples.removeFirst();
}

int RunMeter::percent() const
{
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
    QString text = QStringLiteral("%1 of %2").arg(Bytes(doneBytes), Bytes(totalBytes));
    if (samples.size() >= 2 && samples.last().first - samples.first().first >= kShortestSpanMs) {
        const quint64 speed = bytesPerSecond();
        text += QStringLiteral(", %1/s").arg(Bytes(speed));
        if (speed > 0 && totalBytes > doneBytes)
            text +=
                QStringLiteral(", %1 left").arg(Duration(qint64((totalBytes - doneBytes) / speed)));
    }
    return text;
}

QString RunMeter::Bytes(quint64 bytes)
{
    const double value = double(bytes);
    if (bytes >= (quint64(1) << 30))
        return QStringLiteral("%1 GiB").arg(value / double(1 << 30), 0, 'f', 2);
    if (bytes >= (quint64(1) << 20))
        return QStringLiteral("%1 MiB").arg(value / double(1 << 20), 0, 'f', 1);
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(value / 1024.0, 0, 'f', 0);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString RunMeter::Duration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
    if (seconds >= 60)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}
