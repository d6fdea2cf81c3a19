/*
 * Checks FilteredOutputStream by compressing into a string and letting the bzip2 program
 * decompress the result. compress hands the text over in pieces of a chosen size and then flushes;
 * the counts returned by write and flush must add up to the bytes that reached the target, and the
 * stream reports itself done after the flush.
 */
#include "share/FilteredOutputStream.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Exception.h"
#include "OutputStream.h"
#include "Sandbox.h"
#include "ShareFixture.h"

namespace
{
std::string compress(const std::string& text, size_t piece)
{
    std::string out;
    StringOutputStream target(&out);
    FilteredOutputStream stream(&target);
    size_t handedOn = 0;
    for (size_t at = 0; at < text.size(); at += piece)
        handedOn += stream.write(text.data() + at, std::min(piece, text.size() - at));
    handedOn += stream.flush();
    EXPECT_EQ(out.size(), handedOn);
    EXPECT_TRUE(stream.isDone());
    return out;
}
} // namespace

TEST(FilteredOutputStreamTest, realBzip2RestoresWhatWasWritten)
{
    Sandbox sandbox;
    std::mt19937 random(42);
    // The fixed seed gives the same noise on every run.
    std::string noise(300000, '\0');   // incompressible: several 64 KiB output buffers
    for (char& c : noise)
        c = static_cast<char>(random());
    const struct
    {
        const char* name;
        std::string text;
        size_t piece;
    } cases[] = {
        {"empty", "", 1},
        {"short text", "<FileListing Version=\"1\" Base=\"/\"/>\r\n", 5},
        {"repetitive", std::string(2000000, 'a'), 2000000},
        {"noise in one write", noise, noise.size()},
        {"noise in pieces", noise, 70000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, bunzip2(sandbox, compress(c.text, c.piece))) << c.name;
}

TEST(FilteredOutputStreamTest, refusesWritesAfterTheEnd)
{
    std::string out;
    StringOutputStream target(&out);
    FilteredOutputStream stream(&target);
    stream.write("abc", 3);
    // The first flush writes the end of the compressed stream and so returns bytes; a second has
    // nothing left to write, and any write after it throws.
    EXPECT_GT(stream.flush(), 0u);
    EXPECT_EQ(0u, stream.flush());
    try {
        stream.write("d", 1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ("No filtered writes after flush", e.getError());
    }
}
