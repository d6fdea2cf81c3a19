#pragma once

#include <QString>

namespace FileUtils {

// Makes a new empty folder "quarn3update.<seconds since 1970>" under `base` (with a further
// ".<n>" when that name is taken) and returns its path; empty when it cannot be made.
QString createTmpDir(const QString& base);
// Copies the files and folders of `source` over `target`, replacing files of the same name;
// files that only `target` has stay. Stops at the first failure.
bool copyFolder(const QString& source, const QString& target);

}
