/*
 * Gives rows with equal content an equal key, and copies such content on the disk through a
 * StreamingFile. Blocks are hashed as they are written, and finish() compares the digest before
 * the copy takes its place. On an early return the StreamingFile's destructor discards the
 * unfinished copy.
 */
#include "download/samecontent.h"

#include "download/streamingfile.h"

#include <QFile>

namespace SameContent {

QString Key(const DownloadItem& item)
{
    if (item.editable || item.sha256 == MissingSha256)
        return QString();
    if (!item.sha256.isEmpty())
        return QStringLiteral("sha256:") + item.sha256.toLower();
    if (item.crc.isEmpty())
        return QString();
    return QStringLiteral("md5:%1:%2").arg(item.crc.toLower()).arg(item.size);
}

Copied Copy(const GameInfo& game, const QString& from, const DownloadItem& item,
            const std::atomic_bool* cancel)
{
    StreamingFile file(game);
    // Set before open(), which picks the hash algorithm by it.
    file.setExpectedSha256(item.sha256);
    if (!file.open(item.localPath))
        return {file.outcome(), file.reason()};
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return {ItemOutcome::CouldNotWrite,
                QStringLiteral("could not be copied from %1: %2").arg(from, in.errorString())};
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancel && cancel->load())
            return {ItemOutcome::Cancelled, QString()};
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0)
            return {ItemOutcome::CouldNotWrite,
                    QStringLiteral("could not be copied from %1: %2").arg(from, in.errorString())};
        if (got == 0)
            break;
        if (!file.write(QByteArray::fromRawData(buffer.constData(), got)))
            return {file.outcome(), file.reason()};
    }
    // An empty source never reaches write(); finish() then creates the empty file itself. The crc
    // counts only for a row without a SHA-256.
    if (!file.finish(true, item.crc))
        return {file.outcome(), file.reason()};
    return {};
}

} // namespace SameContent
