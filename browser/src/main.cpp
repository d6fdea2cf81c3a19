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
#include "singleinstance/LocalPeer.h"

namespace {

const char InstanceId[] = "Quarn";
// A browser that just started the backup copy with "--update" is still quitting and
// holds the lock for a moment: the updater waits for it this long.
constexpr int UpdateLockWaitMs = 15000;
constexpr unsigned long LockPollMs = 100;

bool anotherInstanceRuns(int waitMs)
{
    const LocalPeer probe(QString::fromLatin1(InstanceId));
    const QDeadlineTimer deadline(waitMs);
    bool logged = false;
    while (probe.isHeldByOther()) {
        if (deadline.hasExpired())
            return true;
        if (!logged) {
            qInfo() << "Waiting for the running instance to quit";
            logged = true;
        }
        QThread::msleep(LockPollMs);
    }
    return false;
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

    const bool updateMode = hasArgument(argc, argv, "--update");
    if (!anotherInstanceRuns(updateMode ? UpdateLockWaitMs : 0)) {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const auto settings = AppSettings::open();
        qInfo() << arguments;

        if (updateMode)
            return runUpdaterMode(argc, argv);
        if (settings->contains(QStringLiteral("needUpdate"))) {
            qInfo() << "need update";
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
