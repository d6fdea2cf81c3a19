/*
 * Tests how a desktop entry Exec line is built from a program path and arguments. It also checks a
 * round trip of the autostart entry: enabling creates a file under the config home, the check
 * matches only the same program, and disabling removes the file.
 */
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "autostart/Autostart.h"
#include "desktopentry/DesktopEntry.h"

class DesktopEntryTest : public QObject
{
    Q_OBJECT
public:
    explicit DesktopEntryTest(const GuiTestEnvironment& env) : m_env(env) {}

private slots:
    void execLineQuotesAndEscapes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain stays bare") << QStringLiteral("/opt/quarn/quarn3") << QStringLiteral("/opt/quarn/quarn3 %u");
        QTest::newRow("blank") << QStringLiteral("/opt/my apps/quarn3") << QStringLiteral("\"/opt/my apps/quarn3\" %u");
        // Reading past the C++ escapes, inside the quotes a quote, dollar or backtick gets two
        // backslashes before it, and a lone backslash in the last row becomes four. Percent
        // doubles whether the path is quoted or bare.
        QTest::newRow("quote dollar backtick")
            << QStringLiteral("/o/a\"b$c`d") << QStringLiteral("\"/o/a\\\\\"b\\\\$c\\\\`d\" %u");
        QTest::newRow("percent") << QStringLiteral("/o/100%") << QStringLiteral("/o/100%% %u");
        QTest::newRow("percent in quotes") << QStringLiteral("/o/1 00%") << QStringLiteral("\"/o/1 00%%\" %u");
        QTest::newRow("backslash") << QStringLiteral("/o/a\\b") << QStringLiteral("\"/o/a\\\\\\\\b\" %u");
    }

    void execLineQuotesAndEscapes()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(DesktopEntry::execLine({path}, {QStringLiteral("%u")}), exec);
    }

    void runOnStartupRoundTrip()
    {
        const QString program = QStringLiteral("/opt/my apps/quarn3");
        const QString file = m_env.configHome() + QStringLiteral("/autostart/Quarn3.desktop");
        QVERIFY(!Autostart::isEnabledFor(QStringLiteral("Quarn3"), program));

        QVERIFY(Autostart::setEnabled(QStringLiteral("Quarn3"), program, true));
        QVERIFY(QFile::exists(file));
        QVERIFY(Autostart::isEnabledFor(QStringLiteral("Quarn3"), program));
        // An entry that runs another copy of the program is not ours.
        QVERIFY(!Autostart::isEnabledFor(QStringLiteral("Quarn3"), QStringLiteral("/elsewhere/quarn3")));
        // value_or makes an absent value compare as an empty string.
        QCOMPARE(DesktopEntry::readValue(file, QStringLiteral("Type")).value_or(QString()),
                 QStringLiteral("Application"));

        QVERIFY(Autostart::setEnabled(QStringLiteral("Quarn3"), program, false));
        QVERIFY(!QFile::exists(file));
        QVERIFY(!Autostart::isEnabledFor(QStringLiteral("Quarn3"), program));
        // Disabling when no entry exists still reports success.
        QVERIFY(Autostart::setEnabled(QStringLiteral("Quarn3"), program, false));
    }

private:
    const GuiTestEnvironment& m_env;
};

QUARN_GUI_TEST_MAIN(DesktopEntryTest)
#include "DesktopEntryTest.moc"
