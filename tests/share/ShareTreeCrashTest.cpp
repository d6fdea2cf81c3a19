// share.xml against kill -9: the whole engine runs in a child process that is killed at
// random moments while it hashes a growing share and saves new roots, and restarted each
// time. After every restart share.xml is whole and holds every root it ever held; at the
// end it lists every file once, with the TTH that rhash computes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Commands.h"
#include "Exception.h"
#include "File.h"
#include "Sandbox.h"
#include "SimpleXML.h"
#include "TamskenFacade.h"
#include "WaitFor.h"

namespace
{
using namespace std::chrono_literals;

// Sized for a loaded two-core machine under a sanitizer, where hashing at idle priority
// gets a small fraction of a core: the kills still strike while a large file is hashed or
// a root is saved.
constexpr int Rounds = 10;
constexpr size_t BigFileSize = 1 << 20;

struct Engine
{
    pid_t pid = -1;
    std::string port;
    std::string token;
};

// The whole engine in a child process with its data folder below `dataHome`; the child
// reports its API port and token through a pipe and runs until it is killed.
Engine startEngine(const std::string& dataHome)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        TamskenFacade facade(0, nullptr);
        std::thread engine([] {
            TamskenFacade steps(0, nullptr);
            steps.initTracking();
            steps.init();
            steps.initDownloadManager();
            steps.initSearchManager();
            steps.initShareManager();
            steps.initUploadManager();
            steps.run();
        });
        while (!facade.isRunning())
            std::this_thread::sleep_for(2ms);
        const std::string line = std::to_string(facade.getHttpPort()) + " " + facade.getAuthToken() + "\n";
        if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(1);
        for (;;)
            pause();
    }
    close(fds[1]);
    Engine engine;
    engine.pid = pid;
    std::string line;
    pollfd ready {fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
        engine.port = line.substr(0, blank);
        engine.token = line.substr(blank + 1);
    }
    return engine;
}

void kill9(Engine& engine)
{
    kill(engine.pid, SIGKILL);
    int status = 0;
    waitpid(engine.pid, &status, 0);
    engine.pid = -1;
}

std::string addShare(const Engine& engine, const std::string& name, const std::string& folder)
{
    return commandOutput("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + engine.port
                         + "/share/add?auth_token=" + engine.token + "&name=" + name + "&path=" + folder + "'");
}

std::string bytesOf(size_t size, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = generator();
        data.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
    }
    return data;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

TEST(ShareTreeCrashTest, shareXmlSurvivesKillsWhileAGrowingShareIsHashed)
{
    Sandbox box;
    const std::string dataHome = box.path() + "/data";
    const std::string shareXml = dataHome + "/tamsken/share.xml";
    const auto readShareXml = [&] { return File::exists(shareXml) ? box.readFile("data/tamsken/share.xml") : std::string(); };
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<std::pair<std::string, std::string>> files;   // name, path
    std::vector<std::string> savedRoots;
    Engine engine = startEngine(dataHome);
    ASSERT_FALSE(engine.token.empty());
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One more large file in the big root (hashed by the rescan after this start),
        // and one more small root.
        const std::string bigName = "big" + std::to_string(round) + ".bin";
        files.emplace_back(bigName, box.writeFile("Big/" + bigName, bytesOf(BigFileSize, round)));
        const std::string root = "r" + std::to_string(round);
        const std::string smallName = "small" + std::to_string(round) + ".bin";
        files.emplace_back(smallName, box.writeFile(root + "/" + smallName, bytesOf(1000 + round, 1000 + round)));
        if (round == 0) {
            ASSERT_EQ(addShare(engine, "big", box.path() + "/Big/"), "200");
        }
        ASSERT_EQ(addShare(engine, root, box.path() + "/" + root + "/"), "200");
        if (round % 2 == 0) {
            // A root that answered 200 reaches the disk soon, also while a hash runs.
            ASSERT_TRUE(waitFor([&] { return readShareXml().find("<Dir name=\"" + root + "\" ") != std::string::npos; },
                                30s));
            savedRoots.push_back(root);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        kill9(engine);

        const std::string xml = readShareXml();
        SimpleXML parsed;
        EXPECT_NO_THROW(parsed.fromXML(xml)) << xml.substr(0, 2000);
        for (const std::string& saved : savedRoots)
            EXPECT_NE(std::string::npos, xml.find("<Dir name=\"" + saved + "\" ")) << saved;
        engine = startEngine(dataHome);
        ASSERT_FALSE(engine.token.empty());
    }

    // A root killed within its first second may be gone (it is saved at the share loop's
    // next pause, not before the answer): the user adds it again.
    for (int round = 0; round < Rounds; ++round) {
        const std::string root = "r" + std::to_string(round);
        const std::string status = addShare(engine, root, box.path() + "/" + root + "/");
        EXPECT_TRUE(status == "200" || status == "409") << root << ": " << status;
    }

    // At rest, every file is listed once under the TTH it has.
    std::vector<std::string> expected;
    for (const auto& [name, path] : files)
        expected.push_back("tth=\"" + rhashTTH(path) + "\">" + name + "</File>");
    const bool complete = waitFor(
        [&] {
            const std::string xml = readShareXml();
            for (const std::string& entry : expected) {
                if (countOf(xml, entry) != 1)
                    return false;
            }
            return true;
        },
        240s, [] { std::this_thread::sleep_for(50ms); });
    kill9(engine);
    const std::string xml = readShareXml();
    EXPECT_TRUE(complete);
    for (const std::string& entry : expected)
        EXPECT_EQ(1u, countOf(xml, entry)) << entry;
    for (int round = 0; round < Rounds; ++round)
        EXPECT_EQ(1u, countOf(xml, "<Dir name=\"r" + std::to_string(round) + "\" ")) << round;
}
