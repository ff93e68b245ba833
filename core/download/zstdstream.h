#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>

struct ZSTD_DCtx_s;

// Decodes zstd frames as their bytes arrive, never to more than a bound:
// the bytes the signed manifest says the content has. A body that would
// decode past it (a damaged object, or one made to fill the disk) stops
// there, and the decoder's memory is held to a window of kMaxWindowLog, so
// a frame that asks for more is refused rather than obeyed.
class ZstdStream
{
public:
    enum class Status
    {
        Ok,
        TooLong, // the bytes decode to more than the bound
        Damaged, // not zstd frames, or a frame the decoder refuses
        Refused, // the receiver of the decoded bytes refused them
    };

    // The largest window a frame may need: the publisher's frames are a
    // chunk or a few MiB at most.
    static constexpr int kMaxWindowLog = 23;

    explicit ZstdStream(quint64 bound);
    ~ZstdStream();
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;

    // Decodes input; each piece of decoded bytes goes to out in order, which
    // returns false to stop. Once not Ok, every later call fails the same.
    Status feed(QByteArrayView input, const std::function<bool(QByteArrayView)>& out);

    // No frame is half decoded: what arrived ends where a frame ends.
    bool atFrameEnd() const { return frameEnd; }
    quint64 produced() const { return decoded; }
    // Why the last feed was not Ok, in words.
    QString reason() const { return why; }

private:
    ZSTD_DCtx_s* context;
    quint64 bound;
    quint64 decoded = 0;
    bool frameEnd = true;
    Status failed = Status::Ok;
    QString why;
};
