/*
 * Turns a game's installed state, a leftover unfinished run and the status of a current run into
 * the words, button action and tip of its tile. A run phase other than None decides the look by
 * itself; only None falls through to what is on disk. Sizes are appended through one helper, which
 * drops the separator when the size is not known.
 */
#include "tiles/tilewords.h"

#include "base/bytesize.h"

namespace {

const QString kDot = QStringLiteral(" \u00b7 ");

// An unknown size leaves the words bare, with no dangling dot; zero bytes is a known size and
// still goes to the formatter.
QString withSize(const QString& words, qint64 bytes, const QLocale& locale)
{
    const QString size = SizeText(bytes, locale);
    return size.isEmpty() ? words : words + kDot + size;
}

} // namespace

QString SizeText(qint64 bytes, const QLocale& locale)
{
    // Must come before the cast: -1, the mark for not known, would turn into 18446744073709551615
    // as a quint64.
    if (bytes < 0)
        return QString();
    return ByteSize::Text(quint64(bytes), locale);
}

QString OfflineText(const RunStatus& run)
{
    if (run.retrySeconds <= 0)
        return QStringLiteral("Servers unreachable \u2013 retrying now");
    return QStringLiteral("Servers unreachable \u2013 retrying in %1 s").arg(run.retrySeconds);
}

QString ActionText(TileAction action)
{
    switch (action) {
    case TileAction::Play:
        return QStringLiteral("Play");
    case TileAction::Install:
        // The word of the menu item and of the question it asks.
        return QStringLiteral("Download");
    case TileAction::Resume:
        return QStringLiteral("Resume");
    case TileAction::Retry:
        return QStringLiteral("Retry");
    case TileAction::Update:
        return QStringLiteral("Update");
    // Breaks to the empty string below. Without a default label, compilers can warn when a new
    // TileAction has no word here.
    case TileAction::None:
        break;
    }
    return QString();
}

TileLook DescribeTile(const GameInfo& game, bool incomplete, const RunStatus& run,
                      const QLocale& locale)
{
    // Keeps the words within 0 to 100: a reported 130 reads as 100%, and -1 as 0%.
    const int percent = qBound(0, run.percent, 100);
    switch (run.phase) {
    case RunStatus::Phase::Queued:
        return {QStringLiteral("Queued"), TileAction::None};
    case RunStatus::Phase::InUse:
        return {QStringLiteral("In use by another K/E/L Vevide window"), TileAction::None};
    case RunStatus::Phase::Verifying:
        return {QStringLiteral("Verifying files"), TileAction::None};
    case RunStatus::Phase::Running: {
        QString words = QStringLiteral("Downloading %1%").arg(percent);
        // The speed is left out until there is one, so a stalled or just started download shows
        // the percentage alone.
        if (run.bytesPerSecond > 0)
            words += kDot + ByteSize::Speed(run.bytesPerSecond, locale);
        return {words, TileAction::None};
    }
    case RunStatus::Phase::Paused:
        return {QStringLiteral("Paused at %1%").arg(percent), TileAction::Resume};
    case RunStatus::Phase::Failed: {
        // The reason fits the line; the whole account is the tip.
        const QString why = run.reason.isEmpty() ? run.detail : run.reason;
        // A short reason wins over the detail, and with both empty the line is just "Failed". The
        // tip carries the detail in either case.
        return {why.isEmpty() ? QStringLiteral("Failed") : QStringLiteral("Failed: ") + why,
                TileAction::Retry, run.detail};
    }
    case RunStatus::Phase::Offline:
        // The button tries at once instead of waiting for the back-off.
        return {OfflineText(run), TileAction::Retry, run.detail};
    case RunStatus::Phase::Incomplete:
        return {QStringLiteral("Incomplete \u2013 Resume"), TileAction::Resume};
    case RunStatus::Phase::None:
        break;
    }
    if (game.installed) {
        // Tested before updateAvailable, so a cut-off update still offers Play rather than Update.
        if (incomplete)
            return {QStringLiteral("Installed \u00b7 update incomplete"), TileAction::Play};
        if (game.updateAvailable)
            return {withSize(QStringLiteral("Update available"), game.updateBytes, locale),
                    TileAction::Update};
        return {withSize(QStringLiteral("Installed"), game.downloadBytes, locale),
                TileAction::Play};
    }
    if (incomplete)
        return {QStringLiteral("Incomplete \u2013 Resume"), TileAction::Resume};
    return {withSize(QStringLiteral("Not installed"), game.downloadBytes, locale),
            TileAction::Install};
}
