// A message from a second start brings the window forward the way the user left it: a
// minimised window comes back, a window hidden to the tray stays hidden.
#include <thread>

#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "singleinstance/LocalPeer.h"
#include "singleinstance/SingleApplication.h"

namespace {

const char Id[] = "SingleApplicationTest";

}

class SingleApplicationTest : public QObject
{
    Q_OBJECT
public:
    explicit SingleApplicationTest(SingleApplication& app) : m_app(app) {}

private slots:
    void initTestCase()
    {
        QVERIFY(!m_app.isRunning());   // takes the identity
        m_app.setActivationWindow(&m_window, true);
    }

    void messageLeavesAHiddenWindowHidden()
    {
        m_window.hide();
        sendMessage();
        QVERIFY(!m_window.isVisible());
    }

    void messageBringsAMinimisedWindowBack()
    {
        m_window.showMinimized();
        QTRY_VERIFY(m_window.isVisible());
        sendMessage();
        QTRY_VERIFY(!m_window.isMinimized());
        QVERIFY(m_window.isVisible());
    }

private:
    void sendMessage()
    {
        QSignalSpy received(&m_app, &SingleApplication::messageReceived);
        // The second start waits for the receipt: it runs beside this thread's event loop.
        bool sent = false;
        std::thread second([&sent] {
            LocalPeer peer(QString::fromLatin1(Id));
            sent = peer.isClient() && peer.sendMessage(QStringLiteral("--show-me"), 5000);
        });
        QTRY_COMPARE(received.count(), 1);
        second.join();
        QVERIFY(sent);
    }

    SingleApplication& m_app;
    QWidget m_window;
};

int main(int argc, char** argv)
{
    GuiTestEnvironment environment;
    SingleApplication app(QString::fromLatin1(Id), argc, argv);
    SingleApplicationTest test(app);
    return QTest::qExec(&test, argc, argv);
}
#include "SingleApplicationTest.moc"
