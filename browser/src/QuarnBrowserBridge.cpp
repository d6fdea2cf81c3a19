#include "QuarnBrowserBridge.h"

#include "Quarn3MainWindow.h"

QuarnBrowserBridge::QuarnBrowserBridge(Quarn3MainWindow* window)
    : QObject(window)
    , m_window(window)
{
    connect(window, &Quarn3MainWindow::onMagnetListReceived, this, &QuarnBrowserBridge::onMagnetListReceived);
    connect(window, &Quarn3MainWindow::onUpdateAvaliable, this, &QuarnBrowserBridge::onUpdateAvaliable);
    connect(window, &Quarn3MainWindow::onUpdateUnvailable, this, &QuarnBrowserBridge::onUpdateUnvailable);
    connect(window, &Quarn3MainWindow::onWindowVisible, this, &QuarnBrowserBridge::onWindowVisible);
    connect(this, &QuarnBrowserBridge::update, window, &Quarn3MainWindow::update);
    connect(this, &QuarnBrowserBridge::checkUpdate, window, &Quarn3MainWindow::checkUpdate);
}

ScriptMembers QuarnBrowserBridge::scriptMembers()
{
    return {
        {QStringLiteral("showWindow"), QStringLiteral("getUuid"), QStringLiteral("setRunOnStartup"),
         QStringLiteral("isRunOnStartupEnabled"), QStringLiteral("setTaskbarProgress")},
        {QStringLiteral("onMagnetListReceived"), QStringLiteral("onUpdateAvaliable"),
         QStringLiteral("onUpdateUnvailable"), QStringLiteral("onWindowVisible"), QStringLiteral("update"),
         QStringLiteral("checkUpdate")},
        {QStringLiteral("visible")},
    };
}

bool QuarnBrowserBridge::isVisible() const
{
    return m_window->isVisible();
}

void QuarnBrowserBridge::showWindow()
{
    m_window->showWindow();
}

QString QuarnBrowserBridge::getUuid()
{
    return m_window->getUuid();
}

void QuarnBrowserBridge::setRunOnStartup(bool enable)
{
    m_window->setRunOnStartup(enable);
}

bool QuarnBrowserBridge::isRunOnStartupEnabled()
{
    return m_window->isRunOnStartupEnabled();
}

void QuarnBrowserBridge::setTaskbarProgress(int percents)
{
    m_window->setTaskbarProgress(percents);
}
