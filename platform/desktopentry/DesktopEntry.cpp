#include "desktopentry/DesktopEntry.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace DesktopEntry {

namespace {

// Characters that make an Exec argument need quoting.
const QString Reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

// Quoting inside Exec: an argument with reserved characters is quoted, and inside quotes
// '"', '`', '$' and '\' take a backslash. Plain arguments stay bare: some readers (the
// xdg-mime of Debian 12) take the first word of Exec as it stands.
QString quoteArgument(const QString& arg)
{
    const bool plain = !arg.isEmpty()
        && std::none_of(arg.begin(), arg.end(), [](QChar c) { return Reserved.contains(c); });
    if (plain)
        return QString(arg).replace(QLatin1Char('%'), QStringLiteral("%%"));
    QString quoted = QStringLiteral("\"");
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');   // a literal '%' is written "%%"
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// The string escapes of every value, applied after the Exec quoting.
QString escapeValue(const QString& value)
{
    QString out;
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else
            out += c;
    }
    return out;
}

}

QString execLine(const QStringList& program, const QStringList& fieldCodes)
{
    QStringList parts;
    for (const QString& arg : program)
        parts << quoteArgument(arg);
    parts << fieldCodes;
    return escapeValue(parts.join(QLatin1Char(' ')));
}

bool write(const QString& path, const Keys& keys)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << "[Desktop Entry]\n";
    for (const auto& key : keys)
        out << key.first << '=' << key.second << '\n';
    out.flush();
    return file.commit();
}

std::optional<QString> readValue(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    bool inEntry = false;
    const QString prefix = key + QLatin1Char('=');
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return std::nullopt;
}

}
