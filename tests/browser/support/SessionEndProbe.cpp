// A program that ends through SessionEnd as quarn3 does, for SessionEndTest:
// SessionEndProbe <stop deadline in seconds> quit|hang
//   quit: the first signal ends the event loop; the stop after it waits for a line on
//         stdin, so that the test can send more signals while the program stops.
//   hang: the first signal's handling never returns.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QThread>

#include "sessionend/SessionEnd.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const bool hang = std::strcmp(argv[2], "hang") == 0;
    auto sessionEnd = std::make_unique<SessionEnd>(static_cast<unsigned>(std::stoul(argv[1])));
    QObject::connect(sessionEnd.get(), &SessionEnd::requested, &app, [&](int signalNumber) {
        std::fprintf(stderr, "requested %s\n", sigabbrev_np(signalNumber));
        while (hang)
            QThread::sleep(1);
        app.quit();
    });
    std::fprintf(stderr, "ready\n");
    const int status = app.exec();
    // As quarn3's engine stops after its application object is gone.
    sessionEnd.reset();
    std::fprintf(stderr, "stopping\n");
    std::string line;
    std::getline(std::cin, line);
    std::fprintf(stderr, "stopped\n");
    return status;
}
