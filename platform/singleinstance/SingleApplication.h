#pragma once

#include <QApplication>
#include <QPointer>
#include <QWidget>

class LocalPeer;

// A QApplication that knows whether another instance with the same id runs, can hand
// that instance a message, and brings its activation window forward when a message comes.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    SingleApplication(const QString& id, int& argc, char** argv);
    ~SingleApplication() override;

    bool isRunning();
    bool sendMessage(const QString& message, int timeoutMs = 5000);

    void setActivationWindow(QWidget* window, bool activateOnMessage = true);
    QWidget* activationWindow() const { return m_window; }

public slots:
    void activateWindow();

signals:
    void messageReceived(const QString& message);

private:
    LocalPeer* m_peer;
    QPointer<QWidget> m_window;
};
