// The dock tile's progress reaches the session bus as a launcher entry update, the form
// docks and task bars listen for; without a session bus nothing is sent.
#include <QDBusConnection>
#include <QProcess>
#include <QSignalSpy>
#include <QVariantMap>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "docktile/DockTile.h"

// Records every launcher entry update it hears.
class LauncherEntryListener : public QObject
{
    Q_OBJECT
public:
    QList<QPair<QString, QVariantMap>> updates;

public slots:
    void update(const QString& appUri, const QVariantMap& properties) { updates.append({appUri, properties}); }
};

class DockTileTest : public QObject
{
    Q_OBJECT
public:
    explicit DockTileTest(const GuiTestEnvironment&) {}

private slots:
    void withoutASessionBusOnlyTheValueIsKept()
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        DockTile tile(nullptr);
        tile.setProgress(42);
        QCOMPARE(tile.progress(), 42);
    }

    void progressGoesToTheLauncherEntry()
    {
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                    QStringLiteral("--print-address")});
        QVERIFY(m_bus.waitForStarted());
        QTRY_VERIFY(m_bus.canReadLine());
        const QString address = QString::fromUtf8(m_bus.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        QDBusConnection listenerBus = QDBusConnection::connectToBus(address, QStringLiteral("listener"));
        QVERIFY(listenerBus.isConnected());
        LauncherEntryListener listener;
        QVERIFY(listenerBus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                    QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));

        DockTile tile(nullptr);
        tile.setProgress(42);
        QTRY_COMPARE(listener.updates.size(), 1);
        QCOMPARE(listener.updates[0].first, QStringLiteral("application://quarn3.desktop"));
        QCOMPARE(listener.updates[0].second.value(QStringLiteral("progress")).toDouble(), 0.42);
        QCOMPARE(listener.updates[0].second.value(QStringLiteral("progress-visible")).toBool(), true);

        tile.setProgress(250);   // clamped, and done: hidden
        QTRY_COMPARE(listener.updates.size(), 2);
        QCOMPARE(listener.updates[1].second.value(QStringLiteral("progress")).toDouble(), 1.0);
        QCOMPARE(listener.updates[1].second.value(QStringLiteral("progress-visible")).toBool(), false);

        // The page sets the progress after every poll: only changes go out. Signals of one
        // sender arrive in order, so a repeat would come before the change that follows.
        for (int percent : {100, 130, 100})
            tile.setProgress(percent);
        tile.setProgress(0);
        QTRY_VERIFY(listener.updates.size() >= 3);
        QCOMPARE(listener.updates[2].second.value(QStringLiteral("progress")).toDouble(), 0.0);
    }

    void cleanupTestCase()
    {
        m_bus.kill();
        m_bus.waitForFinished();
    }

private:
    QProcess m_bus;
};

QUARN_GUI_TEST_MAIN(DockTileTest)
#include "DockTileTest.moc"
