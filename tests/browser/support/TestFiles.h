#pragma once

#include <QByteArray>
#include <QString>

// Whole files as the GUI tests prepare them and read them back.

// The file's bytes; empty when it cannot be read.
QByteArray readWholeFile(const QString& path);
// Writes the file, making its folders first; `executable` lets its owner run it. False
// when the file cannot be opened.
bool writeWholeFile(const QString& path, const QByteArray& content, bool executable = false);
