#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME and the XDG folders at a fresh temporary folder for the whole test program,
// so no test touches the real user's settings, desktop files or instance lock. Made
// before the QApplication.
class GuiTestEnvironment
{
public:
    GuiTestEnvironment();

    QString home() const { return m_home.path(); }
    QString configHome() const { return home() + QStringLiteral("/.config"); }
    QString dataHome() const { return home() + QStringLiteral("/.local/share"); }
    QString runtimeDir() const { return home() + QStringLiteral("/runtime"); }

private:
    QTemporaryDir m_home;
};

#define QUARN_GUI_TEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv)                                     \
    {                                                                   \
        GuiTestEnvironment environment;                                 \
        QApplication app(argc, argv);                                   \
        app.setOrganizationName(QStringLiteral("Balvik"));              \
        app.setApplicationName(QStringLiteral("Quarn"));                \
        TestClass test(environment);                                    \
        return QTest::qExec(&test, argc, argv);                         \
    }
