#pragma once

#include <optional>

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

namespace DesktopEntry {

using Keys = QVector<QPair<QString, QString>>;

// An Exec value that runs program with the given arguments. Each one is quoted when it
// must be and escaped so that blanks, quotes, '$', '%' and backslashes reach the program
// unchanged;
// field codes such as "%u" are passed in `fieldCodes` and written unquoted at the end.
QString execLine(const QStringList& program, const QStringList& fieldCodes = {});

// Writes a [Desktop Entry] group with the keys in order, replacing the file atomically.
bool write(const QString& path, const Keys& keys);

// The raw value of a key of the [Desktop Entry] group, or nothing when the file or the
// key is missing.
std::optional<QString> readValue(const QString& path, const QString& key);

}
