/*
 * Tests TTHValue, which holds a 39-character Base32 text, and calculateTTH, which hashes a file
 * into one. Text values are checked for form, comparison and use as map and hash-set keys. File
 * hashes are compared with those the rhash tool prints, for sizes around block boundaries, and
 * failures are checked for missing files, folders, overlong paths, FIFOs and files shorter than
 * the size asked for. Files live in a Sandbox directory, and hashing threads are watched through
 * futures with waitFor, so a hang fails the test instead of stalling it.
 */
#include "TTHValue.h"

#include <climits>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Exception.h"
#include "Path.h"
#include "Sandbox.h"
#include "WaitFor.h"

namespace
{
// What toBase32 returns for a default value and for any text that fails validation.
const std::string Empty(39, 'A');
const std::string Sample = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// The buffer is 8 bytes longer, so each 8-byte word write stays inside it even when length is not
// a multiple of 8; resize then drops the excess. The same seed always gives the same bytes.
std::string randomBytes(size_t length, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string data(length + 8, '\0');
    for (size_t i = 0; i < length; i += 8) {
        const uint64_t word = generator();
        data.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
    }
    data.resize(length);
    return data;
}

std::string tthOf(const std::string& path)
{
    return calculateTTH(Path(path, Path::File)).toBase32();
}

// rhash's "<TTH>  <path>" lines for the files, as path -> TTH.
std::map<std::string, std::string> rhashTTH(const std::vector<std::string>& paths)
{
    // Each path is wrapped in single quotes for the shell.
    std::string command = "rhash --uppercase --tth";
    for (const auto& path : paths)
        command += " '" + path + "'";
    std::map<std::string, std::string> result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char line[PATH_MAX + 64];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Splits at the first double space; a missing rhash or a failed popen leaves the map
        // empty, which the caller's size check reports.
        const size_t gap = text.find("  ");
        if (gap != std::string::npos)
            result[text.substr(gap + 2)] = text.substr(0, gap);
    }
    pclose(pipe);
    return result;
}

// Expects calculateTTH to fail with the system's message and its error line.
void expectHashFails(const std::string& path)
{
    ::testing::internal::CaptureStderr();
    try {
        tthOf(path);
        // The path is cut to 200 bytes so the overlong case does not flood the message.
        ADD_FAILURE() << "hashed " << path.substr(0, 200);
    } catch (const TTHValueException& e) {
        EXPECT_EQ(e.getError(), "TTH calculate failed");
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Error: TTH calculate failed.\n"), std::string::npos) << errors;
}
} // namespace

TEST(TTHValueTest, acceptsThirtyNineBase32CharactersButTheEmptyText)
{
    // Valid means 39 characters, drawn only from A to Z and 2 to 7, and not equal to the Empty
    // text, even though that text has the right form.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {Sample, true},
        {std::string(39, 'a'), false},                // upper case only
        {std::string(38, '!') + "\xFF", false},       // the Base32 alphabet only
        {std::string(38, 'A') + "1", false},
        {std::string(38, 'A') + "8", false},
        {std::string(38, 'A') + "7", true},
        {std::string(20, 'Z') + std::string(19, '2'), true},
        {Sample.substr(0, 38), false},
        {Sample + "A", false},
        {"", false},
        {Empty, false},
    };
    for (const auto& c : cases) {
        // An invalid text is stored as Empty, so toBase32 then returns that instead of the input.
        const TTHValue tth(c.text);
        EXPECT_EQ(tth.isValid(), c.valid) << c.text;
        EXPECT_EQ(tth.toBase32(), c.valid ? c.text : Empty) << c.text;
    }
    EXPECT_FALSE(TTHValue().isValid());
    EXPECT_EQ(TTHValue().toBase32(), Empty);
}

TEST(TTHValueTest, comparesOrdersAndHashesByTextAlone)
{
    const TTHValue upper(std::string(39, 'B'));
    const TTHValue lower(std::string(39, 'C'));
    EXPECT_NE(upper, lower);
    EXPECT_LT(upper, lower);  // byte order: 'B' < 'C'
    EXPECT_LT(TTHValue(), upper);
    EXPECT_EQ(TTHValue(), TTHValue(Empty));
    EXPECT_EQ(TTHValue(), TTHValue("short"));  // both the empty text; validity takes no part

    // Byte order, not the alphabet's: the digits come before the letters.
    EXPECT_LT(TTHValue(std::string(39, '7')), TTHValue(std::string(39, 'B')));

    TTHValue copy;
    copy = upper;
    EXPECT_EQ(copy, upper);
    EXPECT_TRUE(copy.isValid());

    std::map<TTHValue, int> ordered{{lower, 2}, {upper, 1}, {TTHValue(), 0}};
    EXPECT_EQ(ordered.begin()->second, 0);
    EXPECT_EQ(ordered.rbegin()->second, 2);
    // The two equal 'B' values collapse to one entry, so hashing agrees with equality.
    std::unordered_set<TTHValue> set{upper, TTHValue(std::string(39, 'B')), lower};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TTHValueTest, hashesFilesAsRhashDoes)
{
    // Sizes at leaf, read-buffer and tree-level boundaries, and a larger file.
    const size_t sizes[] = {0,       1,       1023,    1024,    1025,        2047,
                            2048,    2049,    3 * 1024, 5 * 1024, 7 * 1024 - 1, 7 * 1024 + 1,
                            8191,    8192,    8193,    65535,   65536,       65537,
                            1048575, 1048576, 1048577, 2 * 1048576 + 1031, 12 * 1048576 + 333};
    Sandbox sandbox;
    std::vector<std::string> paths;
    for (size_t size : sizes)
        paths.push_back(sandbox.writeFile("f" + std::to_string(size) + ".bin", randomBytes(size, size)));
    const auto expected = rhashTTH(paths);
    // Every path must appear in rhash's output, keyed by the exact path string passed in.
    ASSERT_EQ(expected.size(), paths.size()) << "rhash (package rhash) must be installed";
    for (const auto& path : paths)
        EXPECT_EQ(tthOf(path), expected.at(path)) << path;
    EXPECT_EQ(tthOf(paths.front()), "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
}

TEST(TTHValueTest, opensUtf8NamesAsTheyAre)
{
    Sandbox sandbox;
    // A non-ASCII UTF-8 file name, passed to the hasher byte for byte.
    const std::string path = sandbox.writeFile("\xD1\x84\xD0\xB8\xD0\xBB\xD1\x8C\xD0\xBC \xE6\x98\xA0.avi", "abc");
    EXPECT_EQ(tthOf(path), rhashTTH({path}).at(path));
}

TEST(TTHValueTest, hashesTheLongestPathTheSystemOpens)
{
    // PATH_MAX counts the terminating zero: 4095 bytes is the longest path open() takes.
    Sandbox sandbox;
    std::string path = sandbox.path();
    // Adds 201-byte components (a slash plus 200 'd') while more than 255 bytes of room remain, so
    // the final name fits within a single component's limit.
    while (PATH_MAX - 1 - path.size() > 255) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    // A final name of PATH_MAX - 2 - size bytes plus its slash brings the total to PATH_MAX - 1,
    // and the loop bound keeps that name at 254 bytes or fewer.
    path += "/" + std::string(PATH_MAX - 2 - path.size(), 'f');
    ASSERT_EQ(path.size(), size_t{PATH_MAX - 1});
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The file is empty, so it hashes to the same text as the zero-length file above.
    EXPECT_EQ(tthOf(path), "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
}

TEST(TTHValueTest, failsOnMissingFilesFoldersAndOverlongPaths)
{
    Sandbox sandbox;
    expectHashFails(sandbox.path() + "/missing.bin");
    expectHashFails(sandbox.path());
    // A path of PATH_MAX + 1 bytes, longer than open accepts.
    expectHashFails("/" + std::string(PATH_MAX, 'x'));
}

TEST(TTHValueTest, refusesAFifoWithoutBlocking)
{
    Sandbox sandbox;
    const std::string fifo = sandbox.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The promise is shared with the thread so it stays alive whichever side finishes first.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::thread hasher([fifo, done] {
        try {
            calculateTTH(Path(fifo, Path::File));
            done->set_value(true);
        } catch (const TTHValueException&) {
            done->set_value(false);
        }
    });
    const bool finished = waitFor([&] {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (!finished) {
        // Free the blocked reader so the test ends: a writer appears and goes away.
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
    }
    hasher.join();
    ASSERT_TRUE(finished) << "calculateTTH blocked on a FIFO";
    EXPECT_FALSE(result.get()) << "a FIFO was hashed";
}

// Exactly the size asked for: a file that grew hashes as it was, one that shrank fails,
// and a kernel file whose size reads 0 while it streams on and on ends at once.
TEST(TTHValueTest, hashesExactlyTheSizeItIsGiven)
{
    Sandbox sandbox;
    const std::string data = randomBytes(3 * 1048576 + 77, 7);
    const std::string whole = sandbox.writeFile("whole.bin", data);
    const std::string head = sandbox.writeFile("head.bin", data.substr(0, 1048576 + 5));
    const Path wholePath(whole, Path::File);
    // Asking for 1,048,581 bytes of the whole file gives the same hash as a file holding just
    // those bytes; -1 hashes the whole length.
    EXPECT_EQ(calculateTTH(wholePath, 1048576 + 5, HashProgress()).toBase32(), tthOf(head));
    EXPECT_EQ(calculateTTH(wholePath, -1, HashProgress()).toBase32(), tthOf(whole));
    ::testing::internal::CaptureStderr();
    // One byte more than the file holds makes the hash fail.
    EXPECT_THROW(calculateTTH(wholePath, data.size() + 1, HashProgress()), TTHValueException);
    int blocks = 0;
    // ++blocks < 2 is true only on the first call.
    EXPECT_THROW(calculateTTH(wholePath, -1, [&] { return ++blocks < 2; }), TTHValueException);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(blocks, 2);   // asked before each block; stopped before the second

    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    std::thread hasher([done] { done->set_value(tthOf("/proc/self/pagemap")); });
    const bool finished = waitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!finished) {
        // A hung thread is detached so the test can report the failure instead of waiting forever.
        hasher.detach();
        FAIL() << "hashing /proc/self/pagemap does not end";
    }
    hasher.join();
    EXPECT_EQ(result.get(), tthOf(sandbox.writeFile("empty.bin", "")));
}
