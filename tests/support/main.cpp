// Test main: every test program runs with HOME and the XDG folders pointed at a fresh
// temporary folder, so no test reads or writes the real user's files.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Sandbox.h"

int main(int argc, char** argv)
{
    static Sandbox home;   // lives until exit; removed by its destructor
    const std::string h = home.path();
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (h + "/.runtime").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
