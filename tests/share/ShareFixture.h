#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "Commands.h"
#include "DataPaths.h"
#include "File.h"
#include "Path.h"
#include "Sandbox.h"
#include "Settings.h"
#include "share/ShareTree.h"

// A sandbox with the engine's data folder inside it, and helpers for shared folders.
class ShareFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedDataPath = dataPath;
        dataPath = m_sandbox.path() + "/data/";
        File::ensureDirectory(dataPath);
        Settings::getInstance()->set(Settings::IntSetting::IgnoreShareHidden, 1);
    }
    void TearDown() override { dataPath = m_savedDataPath; }

    std::string at(const std::string& relative) const { return m_sandbox.path() + "/" + relative; }
    Path folder(const std::string& relative) const { return Path(at(relative) + "/", Path::Directory); }
    Path file(const std::string& relative) const { return Path(at(relative), Path::File); }
    std::string write(const std::string& relative, const std::string& content) const
    {
        return m_sandbox.writeFile(relative, content);
    }
    // A run of the engine before this one: it shares the folders (share name, folder),
    // scans them and saves.
    void shareAndSave(const std::vector<std::pair<std::string, std::string>>& roots)
    {
        ShareTree tree;
        tree.load();
        for (const auto& [name, relative] : roots)
            ASSERT_TRUE(tree.addShare(name, folder(relative)));
        tree.tick(1000);
    }
    static void setModified(const std::string& path, time_t time)
    {
        const utimbuf times {time, time};
        ASSERT_EQ(0, utime(path.c_str(), &times));
    }

    Sandbox m_sandbox;
    std::string m_savedDataPath;
};

// What the real bzip2 program makes of the bytes; "<bzip2 failed>" when it refuses them.
inline std::string bunzip2(const Sandbox& sandbox, const std::string& compressed)
{
    const std::string packed = sandbox.writeFile("list.bz2", compressed);
    const std::string command = "bzip2 -dc '" + packed + "' > '" + sandbox.path() + "/list.out'";
    if (std::system(command.c_str()) != 0)
        return "<bzip2 failed>";
    return sandbox.readFile("list.out");
}
