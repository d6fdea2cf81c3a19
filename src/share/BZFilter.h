#pragma once

#include <cstddef>
#include <memory>

// One bzip2 compression stream (block size 9, verbosity 0, work factor 30), fed step by
// step. Failures throw Exception("COMPRESSION_ERROR").
class BZFilter
{
public:
    BZFilter();
    // Ends the compression stream.
    virtual ~BZFilter();
    BZFilter(const BZFilter&) = delete;
    BZFilter& operator=(const BZFilter&) = delete;

    void init();
    // One step. inLength becomes the bytes consumed and outLength the bytes produced.
    // With input: compresses and answers true. With inLength 0 the stream is finished:
    // true while more output is pending, false once the stream has ended.
    bool filter(const void* in, size_t& inLength, void* out, size_t& outLength);
    void end();

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    bool m_initialized = false;
};
