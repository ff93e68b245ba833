#include "actions/runlines.h"

#include "download/downloadrun.h"
#include "download/progressline.h"

RunLines::RunLines(QObject* parent) : QObject(parent) {}

void RunLines::follow(DownloadRun* run)
{
    running.clear();
    connect(run, &DownloadRun::stageStarted, this, &RunLines::stageStarted);
    connect(run, &DownloadRun::itemStarted, this, &RunLines::itemStarted);
    connect(run, &DownloadRun::itemProgress, this, &RunLines::itemProgress);
    connect(run, &DownloadRun::networkError, this, &RunLines::networkError);
    connect(run, &DownloadRun::itemFetched, this, &RunLines::itemFetched);
    connect(run, &DownloadRun::itemDone, this, &RunLines::itemDone);
    connect(run, &DownloadRun::finished, this, &RunLines::finished);
}

int RunLines::currentRow() const
{
    return running.isEmpty() ? -1 : running.first().row;
}

void RunLines::stageStarted(DownloadRun::Stage stage)
{
    const QString line = DownloadRun::StageText(stage);
    if (!line.isEmpty())
        append(line);
}

void RunLines::itemStarted(int id, const QString& path)
{
    append(QStringLiteral("Downloading ") + path);
    running.append({id, int(texts.size() - 1), path});
}

void RunLines::itemProgress(int id, quint64 received, quint64 size)
{
    // Progress before the transfer started tells only what an earlier run
    // kept; the file's line appears when its transfer starts.
    for (const Transfer& transfer : std::as_const(running)) {
        if (transfer.id != id)
            continue;
        const QString text = ProgressLine(transfer.path, received, size);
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
    for (const Transfer& transfer : std::as_const(running)) {
        if (transfer.id != id)
            continue;
        texts[transfer.row] = DownloadRun::FetchedText(transfer.path, fetched, reused);
        emit lineChanged(transfer.row);
        return;
    }
}

void RunLines::networkError(int, int code)
{
    append(QStringLiteral("Network Error: %1").arg(code));
}

void RunLines::itemDone(int id, const QString& path, ItemOutcome outcome, const QString&)
{
    for (qsizetype i = 0; i < running.size(); ++i) {
        if (running.at(i).id == id) {
            running.removeAt(i);
            break;
        }
    }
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
    append(QStringLiteral("Download finished."));
}

void RunLines::append(const QString& text)
{
    texts.append(text);
    emit lineAdded(int(texts.size() - 1));
}
