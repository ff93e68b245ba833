/*
 * Turns the signals of a DownloadRun into rows of text, worded in one of two styles, Dialog or
 * Player. A transfer that starts gets a row, and running keeps its id beside the row number, so
 * that later progress, fetched and done signals find the row by id and rewrite it. Rows in texts
 * are appended or rewritten here, not removed, which keeps a stored row number valid; lineAdded
 * and lineChanged name the row concerned. The free functions word a run's Summary, and a followed
 * run in Player style ends with their EndLine. follow() has to come before the run starts, as
 * signals sent earlier are missed.
 */
#include "actions/runlines.h"

#include "download/downloadrun.h"
#include "download/progressline.h"

#include <QLocale>

namespace {

QString Size(quint64 bytes)
{
    // The cap at 2^62 keeps the cast to qint64 from turning a huge count negative. One decimal, in
    // the locale's format: 1536 bytes give 1.5 KiB.
    return QLocale().formattedDataSize(qint64(qMin<quint64>(bytes, quint64(1) << 62)), 1,
                                       QLocale::DataSizeIecFormat);
}

QString PlayerStageText(DownloadRun::Stage stage)
{
    switch (stage) {
    case DownloadRun::Stage::Client:
        return QStringLiteral("Checking the game client's files");
    case DownloadRun::Stage::Manifest:
        return QStringLiteral("Fetching the list of the game's files");
    case DownloadRun::Stage::GameFiles:
        return QStringLiteral("Checking the game's files");
    case DownloadRun::Stage::Finished:
        // The end has no stage text: finished() writes the closing line, and stageStarted() adds
        // no row for an empty string.
        break;
    }
    return QString();
}

} // namespace

// Picks the first failure that is not HeldBack. When all are HeldBack the first one's reason
// serves, even if empty; without failures the result is empty.
QString MainReason(const DownloadRun::Summary& summary)
{
    for (const DownloadRun::Failure& failure : summary.failures) {
        if (failure.outcome != ItemOutcome::HeldBack)
            return failure.reason.isEmpty() ? Outcomes::Words(failure.outcome) : failure.reason;
    }
    return summary.failures.isEmpty() ? QString() : summary.failures.first().reason;
}

// True when at least one item failed with ServerUnreachable and the others were at most HeldBack.
// Two unreachable and one held back make an outage; one failure of another kind, or held back
// items alone, do not.
bool IsOutage(const DownloadRun::Summary& summary)
{
    if (summary.cancelled || summary.failures.isEmpty())
        return false;
    bool unreachable = false;
    for (const DownloadRun::Failure& failure : summary.failures) {
        if (failure.outcome == ItemOutcome::ServerUnreachable)
            unreachable = true;
        else if (failure.outcome != ItemOutcome::HeldBack)
            return false;
    }
    return unreachable;
}

QString EndLine(const DownloadRun::Summary& summary)
{
    if (summary.succeeded()) {
        QString line = QStringLiteral("Done \u00b7 %1 fetched").arg(Size(summary.bytesFetched));
        if (summary.bytesReused > 0)
            line += QStringLiteral(", %1 reused").arg(Size(summary.bytesReused));
        return line;
    }
    // Neither succeeded nor a failure to name. This comes before the count below, which would
    // otherwise read "0 files".
    if (summary.failures.isEmpty())
        return QStringLiteral("Stopped \u00b7 what arrived is kept");
    if (IsOutage(summary))
        return QStringLiteral("No server answered \u00b7 what arrived is kept, and the run "
                              "goes on once a server answers");
    const qsizetype n = summary.failures.size();
    // The count includes items held back, while the reason skips them where it can. The reason
    // goes in last, so a percent sign and digit inside it is not taken for a place marker.
    return QStringLiteral("Failed \u00b7 %1 %2 not stored: %3")
        .arg(n)
        .arg(n == 1 ? QStringLiteral("file") : QStringLiteral("files"))
        .arg(MainReason(summary));
}

RunLines::RunLines(Style lineStyle, QObject* parent) : QObject(parent), style(lineStyle) {}

QString RunLines::shown(const QString& path) const
{
    // With the prefix "abc/", "abc/data/x" shows as "data/x". A path equal to the prefix stays
    // whole, so the name is never empty.
    if (style == Style::Player && !gamePrefix.isEmpty() && path.startsWith(gamePrefix) &&
        path.size() > gamePrefix.size())
        return path.mid(gamePrefix.size());
    return path;
}

void RunLines::follow(DownloadRun* run)
{
    // Rows of a former run stay in texts, but its transfers are forgotten: ids of the new run must
    // not match them.
    running.clear();
    followed = run;
    gamePrefix = run->gameInfo().nickname.isEmpty() ? QString() : run->gameInfo().nickname + u'/';
    connect(run, &DownloadRun::stageStarted, this, &RunLines::stageStarted);
    connect(run, &DownloadRun::itemStarted, this, &RunLines::itemStarted);
    connect(run, &DownloadRun::itemProgress, this, &RunLines::itemProgress);
    connect(run, &DownloadRun::networkError, this, &RunLines::networkError);
    connect(run, &DownloadRun::itemFetched, this, &RunLines::itemFetched);
    connect(run, &DownloadRun::itemDone, this, &RunLines::itemDone);
    connect(run, &DownloadRun::finished, this, &RunLines::finished);
}

// The row of the earliest started transfer still going, or -1 when there is none.
int RunLines::currentRow() const
{
    return running.isEmpty() ? -1 : running.first().row;
}

void RunLines::stageStarted(DownloadRun::Stage stage)
{
    const QString line =
        style == Style::Dialog ? DownloadRun::StageText(stage) : PlayerStageText(stage);
    if (!line.isEmpty())
        append(line);
}

void RunLines::itemStarted(int id, const QString& path)
{
    // The row is appended first, so its number is the last index of texts. A slot called directly
    // by lineAdded does not find this transfer in running yet.
    append((style == Style::Dialog ? QStringLiteral("Downloading ") : QStringLiteral("Fetching ")) +
           shown(path));
    running.append({id, int(texts.size() - 1), path});
}

void RunLines::itemProgress(int id, quint64 received, quint64 size)
{
    // Progress before the transfer started tells only what an earlier run
    // kept; the file's line appears when its transfer starts.
    for (const Transfer& transfer : std::as_const(running)) {
        if (transfer.id != id)
            continue;
        const QString text = style == Style::Dialog
                                 ? ProgressLine(transfer.path, received, size)
                                 : (size > 0 ? QStringLiteral("Fetching %1: %2%")
                                                   .arg(shown(transfer.path))
                                                   .arg(ProgressPercent(received, size))
                                             : QStringLiteral("Fetching ") + shown(transfer.path));
        // Many progress signals give the same text, such as an unchanged percentage; those cause
        // no lineChanged.
        if (texts.at(transfer.row) != text) {
            texts[transfer.row] = text;
            emit lineChanged(transfer.row);
        }
        return;
    }
}

void RunLines::itemFetched(int id, const QString&, quint64 fetched, quint64 reused)
{
    // A file brought up to date from the chunks it lacked says how much was
    // fetched and how much of the old file was reused.
    if (reused == 0)
        return;
    for (Transfer& transfer : running) {
        if (transfer.id != id)
            continue;
        texts[transfer.row] = DownloadRun::FetchedText(transfer.path, fetched, reused);
        // Keeps itemDone() from replacing this text with the plain "Fetched" line in Player style.
        // It works only while the transfer is in running, so before itemDone().
        transfer.fetchedSaid = true;
        emit lineChanged(transfer.row);
        return;
    }
}

void RunLines::networkError(int, int code)
{
    // Players get the reason in words on the file's own line when it ends.
    if (style == Style::Dialog)
        append(QStringLiteral("Network Error: %1").arg(code));
}

void RunLines::itemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason)
{
    // Stays -1 for an item that ended without a transfer having started; there is then no row to
    // rewrite.
    int row = -1;
    bool fetchedSaid = false;
    for (qsizetype i = 0; i < running.size(); ++i) {
        if (running.at(i).id == id) {
            // Copied out before removeAt(), which destroys the entry.
            row = running.at(i).row;
            fetchedSaid = running.at(i).fetchedSaid;
            running.removeAt(i);
            break;
        }
    }
    if (style == Style::Player) {
        if (outcome == ItemOutcome::Verified) {
            append(QStringLiteral("Verified ") + shown(path));
        } else if (outcome == ItemOutcome::Stored) {
            // A file fetched whole: its line says so in place of "100%"
            // (one updated from its chunks already says what it reused).
            if (row >= 0 && !fetchedSaid) {
                texts[row] = QStringLiteral("Fetched ") + shown(path);
                emit lineChanged(row);
            }
        } else {
            // The file's own line says it, in place of its progress.
            const QString line =
                QStringLiteral("Not stored: %1 (%2)")
                    .arg(shown(path), reason.isEmpty() ? Outcomes::Words(outcome) : reason);
            if (row >= 0) {
                texts[row] = line;
                emit lineChanged(row);
            } else {
                append(line);
            }
        }
        return;
    }
    // In Dialog style the transfer's row keeps its last text and outcomes get new rows; Stored
    // adds nothing.
    if (outcome == ItemOutcome::Verified)
        append(QStringLiteral("Verified ") + path);
    else if (outcome != ItemOutcome::Stored) {
        // A file the signed library does not name is an attack or a broken
        // mirror, not bad luck: it gets a line of its own.
        if (outcome == ItemOutcome::NotSigned)
            append(QStringLiteral("Not the file the signed library names: ") + path);
        append(QStringLiteral("Failed to save file ") + path);
    }
}

void RunLines::finished()
{
    running.clear();
    // Without a run to ask there is no summary, so the plain line is used.
    if (style == Style::Dialog || !followed) {
        append(QStringLiteral("Download finished."));
        return;
    }
    // A run that failed does not end by saying it finished.
    append(EndLine(followed->summary()));
}

void RunLines::append(const QString& text)
{
    texts.append(text);
    // Sent after the text is in place, so a slot can read the row at once.
    emit lineAdded(int(texts.size() - 1));
}
