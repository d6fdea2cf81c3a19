#pragma once

#include <memory>
#include <string>

// Bytes built once and never changed again, shared by everyone who sends or reads them
// (a file list goes to many peers at once): each holder keeps a reference, no copy.
using SharedBuffer = std::shared_ptr<const std::string>;
