#pragma once

#include <QObject>
#include <QStringList>

#include "ScriptObject.h"

class Quarn3MainWindow;

// What page scripts see as "QuarnBrowser": exactly these signals, slots and the
// read-only property `visible`. The window itself is not handed to the page, so no script
// can reach its other slots (close, deleteLater, setStyleSheet, ...); see ScriptObject.
class QuarnBrowserBridge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool visible READ isVisible)
public:
    explicit QuarnBrowserBridge(Quarn3MainWindow* window);

    bool isVisible() const;
    // The members page scripts get.
    static ScriptMembers scriptMembers();

signals:
    void onMagnetListReceived(const QStringList& magnets);
    void onUpdateAvaliable(const QString& version);
    void onUpdateUnvailable();
    void onWindowVisible(bool visible);
    void update();
    void checkUpdate();

public slots:
    void showWindow();
    QString getUuid();
    void setRunOnStartup(bool enable);
    bool isRunOnStartupEnabled();
    void setTaskbarProgress(int percents);

private:
    Quarn3MainWindow* m_window;
};
