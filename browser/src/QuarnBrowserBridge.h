#pragma once

#include <QObject>
#include <QStringList>

#include "ScriptObject.h"

class Quarn3MainWindow;

// What page scripts see as "QuarnBrowser", and the one place its members are declared:
// the page gets exactly the signals, public slots and properties of this class (read from
// its meta-object), and the program connects to the same signals. The window itself is not
// handed to the page, so no script can reach its other slots (close, deleteLater,
// setStyleSheet, ...); see ScriptObject.
class QuarnBrowserBridge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool visible READ isVisible)
public:
    explicit QuarnBrowserBridge(Quarn3MainWindow* window);

    bool isVisible() const;
    // The members page scripts get.
    static ScriptMembers scriptMembers();
    // Something (the page's script) is connected to onMagnetListReceived.
    bool hasMagnetListener() const;

signals:
    // Magnet arguments from the command line or from a second start.
    void onMagnetListReceived(const QStringList& magnets);
    // The update chain ends at `version`, prepared for install.
    void onUpdateAvaliable(const QString& version);
    // The update server offers nothing newer.
    void onUpdateUnvailable();
    // An update check or an offered update failed; `reason` is one of UpdateManager's
    // failure names ("check", "offer", "download", "sha1", "signature", "store").
    void onUpdateFailed(const QString& reason);
    // The window became visible and not minimised, or stopped being so.
    void onWindowVisible(bool visible);
    // The page asks for the prepared update to be installed.
    void update();
    // The page asks for an update check now.
    void checkUpdate();

public slots:
    void showWindow();
    QString getUuid();
    void setRunOnStartup(bool enable);
    bool isRunOnStartupEnabled();
    void setTaskbarProgress(int percents);

protected:
    // A page's handler of onMagnetListReceived connects when its script is ready, which
    // may be well after the page has loaded: the window hands it the links it keeps.
    void connectNotify(const QMetaMethod& signal) override;

private:
    Quarn3MainWindow* m_window;
};
