#include "download/zstdstream.h"

#include <zstd.h>

#include <QByteArray>

ZstdStream::ZstdStream(quint64 limit) : context(ZSTD_createDCtx()), bound(limit)
{
    if (context)
        ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kMaxWindowLog);
}

ZstdStream::~ZstdStream()
{
    ZSTD_freeDCtx(context);
}

ZstdStream::Status ZstdStream::feed(QByteArrayView input,
                                    const std::function<bool(QByteArrayView)>& out)
{
    if (failed != Status::Ok)
        return failed;
    if (!context) {
        why = QStringLiteral("no memory to decode the compressed object");
        return failed = Status::Damaged;
    }
    // One output buffer's worth at a time: a small input that decodes to a
    // lot never takes more memory than this, and stops at the bound.
    static thread_local QByteArray buffer(qsizetype(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    ZSTD_inBuffer in{input.data(), size_t(input.size()), 0};
    while (in.pos < in.size || !frameEnd) {
        ZSTD_outBuffer outBuffer{buffer.data(), size_t(buffer.size()), 0};
        const size_t hint = ZSTD_decompressStream(context, &outBuffer, &in);
        if (ZSTD_isError(hint)) {
            why = QStringLiteral("the compressed object is damaged (%1)")
                      .arg(QString::fromUtf8(ZSTD_getErrorName(hint)));
            return failed = Status::Damaged;
        }
        frameEnd = hint == 0;
        if (outBuffer.pos > bound - decoded) {
            why = QStringLiteral("the compressed object decodes to more than the %1 bytes named")
                      .arg(bound);
            return failed = Status::TooLong;
        }
        decoded += outBuffer.pos;
        if (outBuffer.pos > 0 &&
            !out(QByteArrayView(buffer.constData(), qsizetype(outBuffer.pos)))) {
            why.clear();
            return failed = Status::Refused;
        }
        // All input taken and the buffer not filled: the decoder waits for
        // more input.
        if (in.pos == in.size && outBuffer.pos < outBuffer.size)
            break;
    }
    return Status::Ok;
}
