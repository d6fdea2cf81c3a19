/*
 * Tests LocalPeer's single-instance lock and messaging, and privateRuntimeFolder. Peers with the
 * same id compete for one lock: the first holds it, and a later one becomes a client that can send
 * a message to the holder, which emits messageReceived. Senders run on their own thread because
 * sendMessage blocks until its timeout, while the holder needs the test thread's event loop to
 * read and answer. The folder tests check that the lock and socket sit in the environment's
 * runtime folder, and that a world-writable or unset XDG_RUNTIME_DIR falls back to a 0700 folder
 * under home.
 */
#include <sys/stat.h>

#include <thread>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "singleinstance/LocalPeer.h"
#include "singleinstance/RuntimeFolder.h"

class LocalPeerTest : public QObject
{
    Q_OBJECT
public:
    explicit LocalPeerTest(const GuiTestEnvironment& env) : m_env(env) {}

private slots:
    void firstPeerHoldsTheLockUntilItIsGone()
    {
        // The holder is kept in a unique_ptr so it can be destroyed in the middle of the test.
        auto first = std::make_unique<LocalPeer>(QStringLiteral("T1"));
        QVERIFY(!first->isClient());
        QVERIFY(!first->isClient());   // asking again keeps the lock
        LocalPeer second(QStringLiteral("T1"));
        QVERIFY(second.isHeldByOther());
        QVERIFY(second.isClient());
        // The lock is per id, so holding "T1" does not block "T2".
        LocalPeer otherId(QStringLiteral("T2"));
        QVERIFY(!otherId.isHeldByOther());

        // Destroying the holder frees the lock, and the former client can then take it.
        first.reset();
        QVERIFY(!second.isHeldByOther());
        QVERIFY(!second.isClient());
    }

    void messageReachesTheHolderWhole()
    {
        LocalPeer holder(QStringLiteral("T3"));
        QVERIFY(!holder.isClient());
        QSignalSpy received(&holder, &LocalPeer::messageReceived);

        // Spaces, an ampersand and Cyrillic letters check that the message arrives as one whole
        // string.
        const QString message = QStringLiteral("--show magnet:?xt=urn:btih:x&dn=Фильм 1");
        bool sent = false;
        std::thread sender([&] { sent = LocalPeer(QStringLiteral("T3")).sendMessage(message, 5000); });
        // The wait runs the test thread's event loop so the holder can read the message; joining
        // the sender first would block it.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
        sender.join();
        QVERIFY(sent);
        QCOMPARE(received.at(0).at(0).toString(), message);
    }

    void sendTimesOutWhenTheHolderDoesNotAnswer()
    {
        LocalPeer holder(QStringLiteral("T4"));
        QVERIFY(!holder.isClient());
        // The holder's event loop does not run while the sender waits, so no receipt comes.
        bool sent = true;
        std::thread sender([&] { sent = LocalPeer(QStringLiteral("T4")).sendMessage(QStringLiteral("x"), 300); });
        sender.join();
        QVERIFY(!sent);
    }

    void holderCannotSendToItself()
    {
        LocalPeer holder(QStringLiteral("T5"));
        // The holder is not a client, so the send fails without waiting out its 100 ms timeout.
        QVERIFY(!holder.sendMessage(QStringLiteral("x"), 100));
    }

    void lockAndSocketLiveInThePrivateRuntimeFolder()
    {
        QCOMPARE(privateRuntimeFolder(), m_env.runtimeDir());
        LocalPeer peer(QStringLiteral("T6"));
        QCOMPARE(QFileInfo(peer.socketPath()).absolutePath(), m_env.runtimeDir());
    }

    void sharedOrMissingRuntimeFolderFallsBackToAPrivateOne()
    {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const QString open = m_env.home() + QStringLiteral("/open-runtime");
        QDir().mkpath(open);
        ::chmod(QFile::encodeName(open).constData(), 0777);
        // The second value, an empty one, stands for an unset runtime folder.
        for (const QByteArray& value : {QFile::encodeName(open), QByteArray()}) {
            qputenv("XDG_RUNTIME_DIR", value);
            const QString folder = privateRuntimeFolder();
            QVERIFY2(!folder.isEmpty() && folder != open, qPrintable(folder));
            QVERIFY(folder.startsWith(m_env.home()));
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, 0700u);
        }
        // Restores the environment's own value for the tests that follow.
        qputenv("XDG_RUNTIME_DIR", saved);
    }

private:
    const GuiTestEnvironment& m_env;
};

QUARN_GUI_TEST_MAIN(LocalPeerTest)
#include "LocalPeerTest.moc"
