#include "Quarn3Application.h"

#include <cstring>

#include <QDialog>
#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QtDebug>

#include "BackupCopy.h"
#include "MagnetLinks.h"
#include "ProgramPath.h"
#include "Quarn3MainWindow.h"
#include "QuarnBrowserBridge.h"
#include "UpdateManager.h"
#include "appsettings/AppSettings.h"
#include "sessionend/SessionEnd.h"
#include "urlhandler/UrlHandler.h"

Quarn3Application::Quarn3Application(const QString& id, int& argc, char** argv)
    : SingleApplication(id, argc, argv)
    , m_sessionEnd(std::make_unique<SessionEnd>(SessionEndStopSeconds))
    , m_updateThread(std::make_unique<QThread>())
{
    connect(m_sessionEnd.get(), &SessionEnd::requested, this, &Quarn3Application::endSession);
    setApplicationName(QStringLiteral("Quarn"));
    setOrganizationName(QStringLiteral("Balvik"));
    QDir::setCurrent(applicationDirPath());
    m_arguments = arguments().mid(1);
}

Quarn3Application::~Quarn3Application()
{
    qInfo() << "Quarn3Application::~Quarn3Application()";
    // The application waits for its thread pool on the way out: a magnet-link registration
    // there (a hanging xdg-mime) must not hold up quitting.
    UrlHandler::cancel();
    stopUpdateThread();
    // Deleting the window saves the cookies.
    m_mainWindow.reset();
}

void Quarn3Application::start()
{
    const QString message = m_arguments.join(QLatin1Char(' '));
    if (isRunning()) {
        const bool handedOver = sendMessage(message, MessageTimeoutMs);
        if (!handedOver)
            qWarning() << "The running instance did not take the message";
        qInfo() << "Already runned";
        // Whoever started us (xdg-open, a browser) learns whether the link reached the
        // running instance.
        exit(handedOver ? 0 : 1);
        return;
    }

    if (!disableVirtualization())
        qWarning() << "Disable virtualization failed";
    registerMagnetLinks();

    m_mainWindow = std::make_unique<Quarn3MainWindow>(m_arguments);
    if (m_mainWindow->startFailed()) {
        exit(1);
        return;
    }
    setActivationWindow(m_mainWindow.get(), true);
    connect(this, &SingleApplication::messageReceived, m_mainWindow.get(),
            &Quarn3MainWindow::messageReceivedSlot);
    setQuitOnLastWindowClosed(true);

    // The manager lives in the update thread and goes with it: deferred deletions posted
    // when the thread finishes still run there.
    m_updateManager = new UpdateManager;
    m_updateManager->moveToThread(m_updateThread.get());
    connect(m_updateThread.get(), &QThread::finished, m_updateManager, &QObject::deleteLater);
    m_updateThread->start(QThread::InheritPriority);
    m_mainWindow->connectEveryBridge(this, [this](QuarnBrowserBridge* bridge) {
        connect(bridge, &QuarnBrowserBridge::update, this, &Quarn3Application::update);
    });
    connectUpdates(m_mainWindow.get(), m_updateManager);
}

void Quarn3Application::connectUpdates(Quarn3MainWindow* window, UpdateManager* manager)
{
    // The manager lives in its own thread: a bridge made later is connected here, on the
    // window's, while the manager is there.
    window->connectEveryBridge(window, [manager = QPointer<UpdateManager>(manager)](QuarnBrowserBridge* bridge) {
        if (!manager)
            return;
        connect(manager, &UpdateManager::updateAvailable, bridge, &QuarnBrowserBridge::onUpdateAvaliable);
        connect(manager, &UpdateManager::updateUnvailable, bridge, &QuarnBrowserBridge::onUpdateUnvailable);
        connect(manager, &UpdateManager::updateFailed, bridge, &QuarnBrowserBridge::onUpdateFailed);
        connect(bridge, &QuarnBrowserBridge::checkUpdate, manager, &UpdateManager::checkOnce);
    });
}

void Quarn3Application::update()
{
    if (BackupCopy::startUpdate(applicationDirPath(), {QStringLiteral("--show")})) {
        quit();
        return;
    }
    // Quitting now would leave the user with no program at all: keep running.
    qWarning() << "Update not installed: the backup copy could not be started";
}

void Quarn3Application::endSession(int signalNumber)
{
    const QString name = QStringLiteral("SIG") + QString::fromLatin1(sigabbrev_np(signalNumber));
    if (m_endingSession) {
        qInfo().noquote() << name << "while quitting: the stop goes on";
        return;
    }
    m_endingSession = true;
    qInfo().noquote() << "Quitting on" << name;
    // The quit ends every event loop, a dialog's too; rejected, the dialog also goes from
    // the screen, and what opened it sees a cancel.
    const QWidgetList windows = topLevelWidgets();
    for (QWidget* window : windows) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog && dialog->isVisible())
            dialog->reject();
    }
    quit();
}

void Quarn3Application::registerMagnetLinks()
{
    // xdg-mime may take seconds: the window does not wait for it. The pool is waited for
    // when the application ends, after the registration is cancelled.
    QThreadPool::globalInstance()->start([program = ProgramPath::path()] {
        const auto settings = AppSettings::open();
        MagnetLinks::registerProgram(program, *settings);
    });
}

void Quarn3Application::stopUpdateThread()
{
    if (!m_updateThread->isRunning())
        return;
    m_updateThread->requestInterruption();
    m_updateThread->quit();
    if (!m_updateThread->wait(UpdateThreadStopMs)) {
        // Destroying a running QThread aborts the process; the process ends anyway, so
        // leave the thread object to it.
        qWarning() << "The update thread did not stop in time";
        static_cast<void>(m_updateThread.release());
    }
}
