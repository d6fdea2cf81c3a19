// quarn3: one process runs exactly one of the updater mode, the hand-over to the backup
// copy that installs a prepared update, or the browser.
#include <QDeadlineTimer>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include "BackupCopy.h"
#include "CrashReporting.h"
#include "ProgramPath.h"
#include "Quarn3Application.h"
#include "UpdaterApplication.h"
#include "appsettings/AppSettings.h"
#include "common/Process.h"
#include "singleinstance/LocalPeer.h"

namespace {

const char InstanceId[] = "Quarn";
// A browser that just started the backup copy with "--update" may take long to quit (a
// large download list to save): the updater waits for it this long before it goes on.
constexpr int QuitWaitMs = 10 * 60 * 1000;
constexpr unsigned long LockPollMs = 100;

bool anotherInstanceRuns()
{
    return LocalPeer(QString::fromLatin1(InstanceId)).isHeldByOther();
}

// Waits until the browser that handed over to us has ended and let go of the instance lock,
// so that the browser the updater starts again becomes the first instance.
void waitForQuittingBrowser()
{
    const qint64 pid = BackupCopy::takeQuittingPid();
    const LocalPeer probe(QString::fromLatin1(InstanceId));
    const QDeadlineTimer deadline(QuitWaitMs);
    bool logged = false;
    while (Process::isRunning(pid) || probe.isHeldByOther()) {
        if (deadline.hasExpired()) {
            qWarning() << "The running instance did not quit in time: updating anyway";
            return;
        }
        if (!logged) {
            qInfo() << "Waiting for the running instance to quit";
            logged = true;
        }
        QThread::msleep(LockPollMs);
    }
}

QStringList argumentList(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

bool hasArgument(int argc, char* argv[], const char* wanted)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], wanted) == 0)
            return true;
    }
    return false;
}

int runUpdaterMode(int& argc, char* argv[])
{
    UpdaterApplication updater(argc, argv);
    return updater.exec();
}

// Adds the program's "plugins" folder to QtWebKit's plug-in search: the web engine finds
// the engine plug-in there by its MIME type. Must happen before the first web view.
void addPluginFolder(const QString& programFolder)
{
    const QByteArray folder = QFile::encodeName(programFolder + QStringLiteral("/plugins"));
    QByteArray path = qgetenv("QTWEBKIT_PLUGIN_PATH");
    path = path.isEmpty() ? folder : folder + ':' + path;
    qputenv("QTWEBKIT_PLUGIN_PATH", path);
    QCoreApplication::addLibraryPath(QString::fromLocal8Bit(folder));
}

}

int main(int argc, char* argv[])
{
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{type}: %{message}"));
    const QString programFolder = ProgramPath::folder();
    addPluginFolder(programFolder);
    setupCrashReporting();

    if (hasArgument(argc, argv, "--update")) {
        // The updater never turns into a browser: the install and the restart it owes the
        // user are not lost to a slow quit.
        waitForQuittingBrowser();
        qInfo() << argumentList(argc, argv);
        return runUpdaterMode(argc, argv);
    }
    if (!anotherInstanceRuns()) {
        const QStringList arguments = argumentList(argc, argv);
        qInfo() << arguments;
        const auto settings = AppSettings::open();
        if (settings->contains(QStringLiteral("needUpdate"))) {
            qInfo() << "need update";
            // The updater that runs now restarts the browser when it is done; a second one
            // would install the same sets over it.
            if (UpdaterApplication::isRunningElsewhere()) {
                qInfo() << "An update is being installed";
                return 0;
            }
            if (BackupCopy::startUpdate(programFolder, arguments))
                return 0;
            // Starting the browser beats ending with nothing; the next update check can
            // prepare the update again.
            qWarning() << "Update hand-over failed, starting the browser";
            settings->remove(QStringLiteral("needUpdate"));
            settings->sync();
        }
    }

    Quarn3Application app(QString::fromLatin1(InstanceId), argc, argv);
    QTimer::singleShot(0, &app, &Quarn3Application::start);
    return app.exec();
}
