/*
 * Tests MagnetLinks::registerProgram against the real xdg-mime, using the test environment's
 * config and data homes. Before each test, init removes mimeapps.list and the applications folder,
 * clears AppSettings and makes a new temporary folder. Program files are installed there as copies
 * of /bin/true. The tests check the desktop entry written to the data home and the default that
 * xdg-mime reports for magnet links. They also check the handler kept under magnet/Previous and
 * how often xdg-mime runs, which is counted through a wrapper placed first in PATH.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "MagnetLinks.h"
#include "appsettings/AppSettings.h"
#include "desktopentry/DesktopEntry.h"

namespace {

// Returns xdg-mime's trimmed standard output; if it does not finish within 10 s, the returned
// marker text matches no expected value, so the comparison fails.
QString xdgMime(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("xdg-mime"), args);
    if (!process.waitForFinished(10000))
        return QStringLiteral("<xdg-mime did not finish>");
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The result is empty when no default is set.
QString queryDefault()
{
    return xdgMime({QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/magnet")});
}

}

class MagnetLinksTest : public QObject
{
    Q_OBJECT
public:
    explicit MagnetLinksTest(const GuiTestEnvironment& env) : m_env(env) {}

private slots:
    void init()
    {
        // Removing these clears earlier tests' defaults and entries, so each test starts with no
        // magnet handler.
        QFile::remove(m_env.configHome() + QStringLiteral("/mimeapps.list"));
        QDir(m_env.dataHome() + QStringLiteral("/applications")).removeRecursively();
        AppSettings::open()->clear();
        m_dir = std::make_unique<QTemporaryDir>();
    }

    void registersTheProgramAsTheDefaultHandler()
    {
        const QString program = installProgram(QStringLiteral("opt/quarn3"));
        auto settings = AppSettings::open();
        MagnetLinks::registerProgram(program, *settings);

        // xdg-mime names the handler by the desktop file's name, which is always quarn3.desktop
        // whatever folder the program is in.
        QCOMPARE(queryDefault(), QStringLiteral("quarn3.desktop"));
        const QString file = m_env.dataHome() + QStringLiteral("/applications/quarn3.desktop");
        // Exec holds the absolute program path followed by %u, which passes the link.
        QCOMPARE(DesktopEntry::readValue(file, QStringLiteral("Exec")).value_or(QString()),
                 program + QStringLiteral(" %u"));
        QCOMPARE(DesktopEntry::readValue(file, QStringLiteral("MimeType")).value_or(QString()),
                 QStringLiteral("x-scheme-handler/magnet;"));
        // With no earlier handler, nothing is recorded as Previous.
        QVERIFY(!settings->contains(QStringLiteral("magnet/Previous")));
    }

    void previousHandler_data()
    {
        // The columns are the default before registering, a Previous value set beforehand and the
        // Previous value expected afterwards.
        QTest::addColumn<QString>("oldDefault");
        QTest::addColumn<QString>("previousBefore");
        QTest::addColumn<QString>("previousAfter");
        QTest::newRow("another program is kept")
            << QStringLiteral("other-torrent.desktop") << QString() << QStringLiteral("other-torrent.desktop");
        QTest::newRow("our own id leaves Previous as it was")
            << QStringLiteral("quarn3.desktop") << QStringLiteral("kept.desktop") << QStringLiteral("kept.desktop");
        QTest::newRow("no handler writes no Previous") << QString() << QString() << QString();
    }

    void previousHandler()
    {
        QFETCH(QString, oldDefault);
        QFETCH(QString, previousBefore);
        QFETCH(QString, previousAfter);
        const QString program = installProgram(QStringLiteral("new/quarn3"));
        // To make our own id the default, an older copy in another folder is registered first, so
        // the new program's registration counts as a change.
        if (oldDefault == QLatin1String("quarn3.desktop")) {
            auto first = AppSettings::open();
            MagnetLinks::registerProgram(installProgram(QStringLiteral("older/folder/quarn3")), *first);
        } else if (!oldDefault.isEmpty()) {
            installOtherHandler(oldDefault);
            // Sets the other program's entry as default directly through xdg-mime.
            xdgMime({QStringLiteral("default"), oldDefault, QStringLiteral("x-scheme-handler/magnet")});
        }
        // Confirms the starting default before registering.
        QCOMPARE(queryDefault(), oldDefault);
        auto settings = AppSettings::open();
        if (!previousBefore.isEmpty())
            settings->setValue(QStringLiteral("magnet/Previous"), previousBefore);

        MagnetLinks::registerProgram(program, *settings);

        QCOMPARE(queryDefault(), QStringLiteral("quarn3.desktop"));
        QCOMPARE(settings->value(QStringLiteral("magnet/Previous")).toString(), previousAfter);
    }

    // xdg-mime costs seconds at every start: it runs only when the registration is missing
    // or names another program file.
    void xdgMimeRunsOnlyWhenTheRegistrationChanges()
    {
        const QString calls = m_dir->filePath(QStringLiteral("xdg-mime-calls"));
        const QString wrapper = m_dir->filePath(QStringLiteral("bin/xdg-mime"));
        QDir().mkpath(QFileInfo(wrapper).absolutePath());
        QFile script(wrapper);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The wrapper appends its first argument to the call log, one line a call, then runs the
        // real xdg-mime so queries still answer.
        script.write("#!/bin/sh\necho \"$1\" >> '" + calls.toUtf8() + "'\nexec /usr/bin/xdg-mime \"$@\"\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        const QByteArray oldPath = qgetenv("PATH");
        // Puts the wrapper's folder ahead of the rest of PATH.
        qputenv("PATH", QFile::encodeName(QFileInfo(wrapper).absolutePath()) + ':' + oldPath);
        const auto countCalls = [&calls] {
            QFile file(calls);
            // Counts calls as lines in the log; a missing log means no call yet and gives 0.
            return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
        };

        const QString program = installProgram(QStringLiteral("opt/quarn3"));
        auto settings = AppSettings::open();
        MagnetLinks::registerProgram(program, *settings);
        const int first = countCalls();
        QVERIFY(first > 0);
        MagnetLinks::registerProgram(program, *settings);
        // A second registration of the same program file runs xdg-mime no more.
        QCOMPARE(countCalls(), first);

        // Moved to another folder: registered again.
        MagnetLinks::registerProgram(installProgram(QStringLiteral("moved/quarn3")), *settings);
        QVERIFY(countCalls() > first);
        // PATH is restored, so the last query below goes to xdg-mime directly.
        qputenv("PATH", oldPath);
        QCOMPARE(queryDefault(), QStringLiteral("quarn3.desktop"));
    }

private:
    // xdg-mime only reports a handler whose program exists.
    QString installProgram(const QString& relative)
    {
        // The relative path may hold subfolders, and they are created first.
        const QString path = m_dir->filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::copy(QStringLiteral("/bin/true"), path);
        return path;
    }

    void installOtherHandler(const QString& desktopId)
    {
        // Writes a desktop entry for another magnet handler, pointing at a program file of its own
        // so xdg-mime will report it.
        DesktopEntry::write(m_env.dataHome() + QStringLiteral("/applications/") + desktopId,
                            {{QStringLiteral("Type"), QStringLiteral("Application")},
                             {QStringLiteral("Name"), QStringLiteral("Other")},
                             {QStringLiteral("Exec"), installProgram(QStringLiteral("other/torrent")) + QStringLiteral(" %u")},
                             {QStringLiteral("MimeType"), QStringLiteral("x-scheme-handler/magnet;")}});
    }

    const GuiTestEnvironment& m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
};

QUARN_GUI_TEST_MAIN(MagnetLinksTest)
#include "MagnetLinksTest.moc"
