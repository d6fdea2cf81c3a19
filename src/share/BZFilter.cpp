/*
 * Wraps one bz_stream in a private struct so that bzlib.h stays out of the header. The constructor
 * initializes the stream and the destructor ends it. Each filter() call is one BZ2_bzCompress
 * step: BZ_RUN while there is input, BZ_FINISH once the caller passes zero input, repeated until
 * bzlib reports the stream end.
 */
#include "share/BZFilter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <bzlib.h>

#include "Exception.h"

namespace
{
constexpr int BlockSize = 9;   // x 100 000 bytes
constexpr int Verbosity = 0;
constexpr int WorkFactor = 30;
} // namespace

struct BZFilter::Stream
{
    bz_stream bz;
};

BZFilter::BZFilter() : m_stream(std::make_unique<Stream>())
{
    init();
}

BZFilter::~BZFilter()
{
    end();
}

void BZFilter::init()
{
    // Zeroing leaves bzalloc, bzfree and opaque null, which makes bzlib use its default allocator.
    std::memset(&m_stream->bz, 0, sizeof(m_stream->bz));
    if (BZ2_bzCompressInit(&m_stream->bz, BlockSize, Verbosity, WorkFactor) != BZ_OK)
        throw Exception("COMPRESSION_ERROR");
    // The flag lets end() run twice, as an explicit call and then from the destructor, without
    // ending the stream twice.
    m_initialized = true;
}

void BZFilter::end()
{
    if (m_initialized)
        BZ2_bzCompressEnd(&m_stream->bz);
    m_initialized = false;
}

bool BZFilter::filter(const void* in, size_t& inLength, void* out, size_t& outLength)
{
    // No output room: answers false at once, with both lengths and the stream untouched.
    if (outLength == 0)
        return false;
    bz_stream& bz = m_stream->bz;
    const bool hasInput = inLength > 0;
    // bzlib counts in unsigned int: a larger piece is taken in parts (the caller loops).
    const unsigned int inTaken = static_cast<unsigned int>(std::min<size_t>(inLength, UINT_MAX));
    const unsigned int outTaken = static_cast<unsigned int>(std::min<size_t>(outLength, UINT_MAX));
    // bzlib takes non-const pointers but never writes through next_in.
    bz.next_in = const_cast<char*>(static_cast<const char*>(in));
    bz.avail_in = inTaken;
    bz.next_out = static_cast<char*>(out);
    bz.avail_out = outTaken;
    const int result = BZ2_bzCompress(&bz, hasInput ? BZ_RUN : BZ_FINISH);
    // When finishing, BZ_FINISH_OK means compressed output is still pending and BZ_STREAM_END
    // means all of it has been written.
    if (hasInput ? result != BZ_RUN_OK : (result != BZ_FINISH_OK && result != BZ_STREAM_END))
        throw Exception("COMPRESSION_ERROR");
    // bzlib counts avail_in and avail_out down, so the difference from what was offered is what it
    // consumed and what it produced.
    inLength = inTaken - bz.avail_in;
    outLength = outTaken - bz.avail_out;
    return hasInput || result == BZ_FINISH_OK;
}
