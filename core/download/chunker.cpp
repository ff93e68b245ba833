#include "download/chunker.h"

namespace {

// 256 fixed pseudo-random 64-bit values, one per byte value. They are part
// of the chunk format: a different table finds different chunks, so the
// publisher and every launcher must use these. splitmix64 from a fixed seed
// makes them without a 2 KiB literal.
struct GearTable
{
    std::array<quint64, 256> values{};
    constexpr GearTable()
    {
        quint64 state = 0x6b656c2d63686e6bULL; // "kel-chnk"
        for (quint64& value : values) {
            state += 0x9e3779b97f4a7c15ULL;
            quint64 z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            value = z ^ (z >> 31);
        }
    }
};
constexpr GearTable kGear;

// The gear hash's top bits depend on the last 64 bytes; its low bits on
// fewer. A cut asks for zeros in the top bits: 22 of them before the
// average size (a cut there is 4 times less likely) and 18 after it (4
// times more likely), which gathers chunk sizes near the average of 1 MiB.
constexpr quint64 TopBits(int count)
{
    return ~quint64(0) << (64 - count);
}
constexpr quint64 kStrictMask = TopBits(22);
constexpr quint64 kLooseMask = TopBits(18);

} // namespace

Chunker::Chunker(bool hashChunks) : hashing(hashChunks) {}

qsizetype Chunker::scan(const uchar* data, qsizetype size, bool* cut)
{
    *cut = false;
    qsizetype i = 0;
    // Below the minimum no cut may fall: those bytes are not hashed at all.
    if (length < kMinSize) {
        const quint64 skip = qMin<quint64>(kMinSize - length, quint64(size));
        i = qsizetype(skip);
        length += skip;
        if (length < kMinSize)
            return i;
    }
    quint64 h = gear;
    quint64 len = length;
    // Two loops, one per mask, so the byte loop does not choose the mask
    // for every byte: the cuts are the same, found faster.
    while (i < size && len + 1 < kAverageSize) {
        h = (h << 1) + kGear.values[data[i]];
        ++i;
        ++len;
        if ((h & kStrictMask) == 0) {
            *cut = true;
            break;
        }
    }
    while (!*cut && i < size) {
        h = (h << 1) + kGear.values[data[i]];
        ++i;
        ++len;
        if ((h & kLooseMask) == 0 || len >= kMaxSize) {
            *cut = true;
            break;
        }
    }
    gear = h;
    length = len;
    return i;
}

void Chunker::add(QByteArrayView data)
{
    const auto* bytes = reinterpret_cast<const uchar*>(data.data());
    qsizetype left = data.size();
    while (left > 0) {
        bool cut = false;
        const qsizetype taken = scan(bytes, left, &cut);
        if (hashing)
            hash.addData(QByteArrayView(bytes, taken));
        position += quint64(taken);
        bytes += taken;
        left -= taken;
        if (cut)
            endChunk();
    }
}

void Chunker::endChunk()
{
    Chunk chunk;
    chunk.offset = start;
    chunk.length = length;
    if (hashing) {
        chunk.sha256 = hash.hex();
        hash.reset();
    }
    done.append(chunk);
    start += length;
    length = 0;
    gear = 0;
}

void Chunker::finish()
{
    if (length > 0)
        endChunk();
}

QList<Chunk> Chunker::takeChunks()
{
    QList<Chunk> out;
    out.swap(done);
    return out;
}

QList<quint64> Chunker::CutPoints(QByteArrayView data)
{
    Chunker chunker;
    chunker.add(data);
    chunker.finish();
    QList<quint64> ends;
    for (const Chunk& chunk : chunker.chunks())
        ends.append(chunk.offset + chunk.length);
    return ends;
}
