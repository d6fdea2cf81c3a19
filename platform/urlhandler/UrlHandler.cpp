/*
 * Registers a program as the handler of a URL scheme on a freedesktop desktop. It writes a desktop
 * entry into the user's applications folder, then runs xdg-mime to make that entry the default. A
 * registration is checked by reading the entry and mimeapps.list directly, and the current default
 * is queried through xdg-mime. A file-local atomic flag, set by cancel(), makes every xdg-mime run
 * give up, both the one under way and any later one.
 */
#include "urlhandler/UrlHandler.h"

#include <atomic>
#include <optional>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtDebug>

#include "desktopentry/DesktopEntry.h"

namespace UrlHandler {

namespace {

// The most time a whole xdg-mime run gets before it is killed and counted as failed.
constexpr int XdgMimeTimeoutMs = 10000;
// How soon a run under way notices cancel().
constexpr int CancelCheckMs = 50;

// Only cancel() writes it, and only to true, so once set no xdg-mime runs for the rest of the
// process; it is atomic because cancel() may come from another thread.
std::atomic<bool> cancelled{false};

QString mimeType(const QString& scheme)
{
    // For the scheme "magnet" this gives "x-scheme-handler/magnet", the MIME type form that
    // desktop files and xdg-mime use for URL schemes.
    return QStringLiteral("x-scheme-handler/") + scheme;
}

// Runs xdg-mime with the arguments (never through a shell); its standard output, or
// nothing when it failed.
std::optional<QByteArray> runXdgMime(const QStringList& args)
{
    if (cancelled)
        return std::nullopt;
    QProcess process;
    process.start(QStringLiteral("xdg-mime"), args);
    const QDeadlineTimer deadline(XdgMimeTimeoutMs);
    // Waits in short slices rather than one long wait, so that cancel() is seen within
    // CancelCheckMs; a stuck xdg-mime with no cancel goes through about 10000 / 50 = 200 slices
    // before the deadline ends it.
    while (!process.waitForFinished(CancelCheckMs)) {
        // NotRunning catches a program that ended or never started, for which waitForFinished also
        // returns false.
        if (process.state() == QProcess::NotRunning || cancelled || deadline.hasExpired()) {
            qWarning() << "xdg-mime" << args << (cancelled ? "abandoned: quitting" : "did not finish:")
                       << process.errorString();
            process.kill();
            // Waits up to a second after the kill so that the child has ended before the QProcess
            // is destroyed.
            process.waitForFinished(1000);
            return std::nullopt;
        }
    }
    // A crash and a nonzero exit code both count as failure, and xdg-mime's standard error is
    // logged.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "xdg-mime" << args << "failed:" << process.readAllStandardError();
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// The first desktop id that mimeapps.list names as the default for the MIME type.
QString listedDefault(const QString& mime)
{
    // Only the user's own mimeapps.list in the config folder is read, so a default set in any
    // other list reads as none.
    QFile list(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
               + QStringLiteral("/mimeapps.list"));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool inDefaults = false;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each section header switches inDefaults on or off, so only keys under [Default
            // Applications] count.
            inDefaults = line == QLatin1String("[Default Applications]");
        } else if (inDefaults && line.startsWith(mime + QLatin1Char('='))) {
            // For "x-scheme-handler/magnet=a.desktop;b.desktop;" this returns "a.desktop": the
            // text after '=' up to the first ';'.
            return line.mid(mime.size() + 1).section(QLatin1Char(';'), 0, 0).trimmed();
        }
    }
    return QString();
}

QString execValue(const QString& programPath)
{
    // registerProgram and isRegistered both build Exec through this one call, so the value written
    // and the value compared always match.
    return DesktopEntry::execLine({programPath}, {QStringLiteral("%u")});
}

}

bool isRegistered(const QString& desktopId, const QString& programPath, const QString& scheme)
{
    const QString file = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + QLatin1Char('/')
        + desktopId;
    // All three must hold: Exec names this program, MimeType is exactly this one type followed by
    // ';', and mimeapps.list names this id; an entry that lists extra types fails.
    return DesktopEntry::readValue(file, QStringLiteral("Exec")) == execValue(programPath)
        && DesktopEntry::readValue(file, QStringLiteral("MimeType")) == mimeType(scheme) + QLatin1Char(';')
        && listedDefault(mimeType(scheme)) == desktopId;
}

bool registerProgram(const QString& desktopId, const QString& name, const QString& programPath,
                     const QString& scheme)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    const DesktopEntry::Keys keys{
        {QStringLiteral("Type"), QStringLiteral("Application")},
        {QStringLiteral("Name"), name},
        {QStringLiteral("Exec"), execValue(programPath)},
        {QStringLiteral("MimeType"), mimeType(scheme) + QLatin1Char(';')},
        {QStringLiteral("NoDisplay"), QStringLiteral("true")},
        {QStringLiteral("Terminal"), QStringLiteral("false")},
    };
    // The default is set only after the desktop file is written, so xdg-mime is never pointed at
    // an entry that was not written.
    if (folder.isEmpty() || !DesktopEntry::write(folder + QLatin1Char('/') + desktopId, keys))
        return false;
    // The result follows xdg-mime default alone: a cancelled or failed run returns false even
    // though the desktop file stays on disk.
    return runXdgMime({QStringLiteral("default"), desktopId, mimeType(scheme)}).has_value();
}

QString defaultHandler(const QString& scheme)
{
    const auto out = runXdgMime({QStringLiteral("query"), QStringLiteral("default"), mimeType(scheme)});
    // The output is trimmed of its trailing newline; a failed run gives an empty id.
    return out ? QString::fromUtf8(*out).trimmed() : QString();
}

void cancel()
{
    cancelled = true;
}

}
