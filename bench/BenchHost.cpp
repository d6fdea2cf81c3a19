// Processes for bench/transfer-bench.py: the engine in a process of its own (so that its
// CPU time and memory can be read from /proc), and the test hub.
//   BenchHost hub [ip]                   prints the hub's port, runs until stdin closes; tells
//                                        every user that its address is ip (127.0.0.1)
//   BenchHost engine conf.xml [Key=Value ...]
//                                        writes the settings into conf.xml, runs the engine,
//                                        prints "BenchHost ready <api port> <token>" once it
//                                        runs; /exit ends it
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "EngineSteps.h"
#include "Settings.h"
#include "TamskenFacade.h"
#include "TestHub.h"

namespace
{
// The key table has three groups, text, 32-bit and 64-bit keys, each closed by a marker.
bool setByName(const std::string& key, const std::string& value)
{
    Settings* settings = Settings::getInstance();
    const std::string marker = "SENTRY";
    int i = 0;
    for (; Settings::getName(static_cast<Settings::StrSetting>(i)) != marker; ++i) {
        if (key == Settings::getName(static_cast<Settings::StrSetting>(i)))
            return settings->set(static_cast<Settings::StrSetting>(i), value), true;
    }
    for (++i; Settings::getName(static_cast<Settings::IntSetting>(i)) != marker; ++i) {
        if (key == Settings::getName(static_cast<Settings::IntSetting>(i)))
            return settings->set(static_cast<Settings::IntSetting>(i), std::stoi(value)), true;
    }
    for (++i; Settings::getName(static_cast<Settings::Int64Setting>(i)) != marker; ++i) {
        if (key == Settings::getName(static_cast<Settings::Int64Setting>(i)))
            return settings->set(static_cast<Settings::Int64Setting>(i), std::stoll(value)), true;
    }
    return false;
}

int runHub(const char* userIp)
{
    TestHub::Options options;
    if (userIp)
        options.userIp = userIp;
    TestHub hub(options);
    std::cout << hub.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int runEngine(int argc, char** argv)
{
    const std::string conf = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string pair = argv[i];
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || !setByName(pair.substr(0, eq), pair.substr(eq + 1))) {
            std::cerr << "unknown setting " << pair << std::endl;
            return 2;
        }
    }
    if (!Settings::getInstance()->save(conf))
        return 2;
    char* engineArgs[] = {argv[0], const_cast<char*>("-c"), argv[2], nullptr};
    TamskenFacade facade(3, engineArgs);
    std::thread reporter([&] {
        while (!facade.isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // One write, so that the engine's log lines (written by their own thread) never
        // land inside it.
        const std::string line = "BenchHost ready " + std::to_string(facade.getHttpPort()) + " " +
                                 facade.getAuthToken() + "\n";
        std::cout.flush();
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::cerr << "cannot report the port" << std::endl;
    });
    const int result = startAndRunEngine(facade);
    reporter.join();
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hub")
        return runHub(argc > 2 ? argv[2] : nullptr);
    if (mode == "engine" && argc > 2)
        return runEngine(argc, argv);
    std::cerr << "usage: BenchHost hub [ip] | BenchHost engine conf.xml [Key=Value ...]" << std::endl;
    return 2;
}
