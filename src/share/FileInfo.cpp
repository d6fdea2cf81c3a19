/*
 * Defines FileInfo's virtual destructor out of line, defaulted.
 */
#include "share/FileInfo.h"

FileInfo::~FileInfo() = default;
