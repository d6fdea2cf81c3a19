/*
 * Counts the entries of /proc/self/fd; 0 when that directory cannot be opened.
 */
#include "OpenFds.h"

#include <dirent.h>

int openFdCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}
