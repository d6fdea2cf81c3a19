/*
 * Turns text of a given kind into Path's slash form and checks what is derived from it: names,
 * extensions, parents, appends and byte-wise ordering. Directories end in '/' and files do not. A
 * drive becomes "/C:/", and empty or null text becomes the root "/". On Linux the native path
 * equals the slash form.
 */
#include "Path.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

TEST(PathTest, normalisesTextIntoTheSlashForm)
{
    struct Case
    {
        const char* text;
        int kind;
        const char* path;
    };
    const Case cases[] = {
        {"", Path::Directory, "/"},
        {"", Path::Drive, "/"},
        {"", Path::File, "/"},
        {"/", Path::Directory, "/"},
        {"/", Path::File, "/"},
        {"C:", Path::Drive, "/C:/"},
        {"/home/u/My Movies", Path::Directory, "/home/u/My Movies/"},
        {"/home/u/My Movies/", Path::Directory, "/home/u/My Movies/"},
        {"/x//", Path::File, "/x"},
        {"relative/f.txt", Path::File, "/relative/f.txt"},
        {"/фильмы/Новый фильм.avi", Path::File, "/фильмы/Новый фильм.avi"},
        // '\' is an ordinary name character on Linux and is kept as it is.
        {"a\\b\\", Path::File, "/a\\b\\"},
        {"/dir\\name", Path::Directory, "/dir\\name/"},
    };
    for (const Case& c : cases) {
        const Path path(c.text, c.kind);
        EXPECT_EQ(path.getPath(), c.path) << c.text;
        EXPECT_EQ(path.getNativePath(), c.path) << c.text;
        EXPECT_EQ(path.getKind(), c.kind) << c.text;
        // The std::string constructor must give the same form as the const char* one.
        EXPECT_EQ(Path(std::string(c.text), c.kind).getPath(), c.path) << c.text;
    }
    EXPECT_EQ(Path().getPath(), "/");
    // A null pointer is treated like empty text and gives the root.
    EXPECT_EQ(Path(static_cast<const char*>(nullptr), Path::Directory).getPath(), "/");
}

TEST(PathTest, splitsNamesExtensionsAndParents)
{
    const Path movie("/x/movie.part.avi", Path::File);
    EXPECT_EQ(movie.getName(true), "movie.part.avi");
    // Dropping the extension removes only the part after the last dot: "movie.part.avi" keeps
    // "movie.part".
    EXPECT_EQ(movie.getName(false), "movie.part");
    EXPECT_EQ(movie.getExtension(), "avi");
    EXPECT_EQ(movie.getParent().getPath(), "/x/");
    EXPECT_TRUE(movie.getParent().isDirectory());

    const Path noExtension("/x.y/readme", Path::File);
    EXPECT_EQ(noExtension.getExtension(), "");   // a dot in a folder name is no extension
    EXPECT_EQ(noExtension.getName(false), "readme");

    const Path dir("/x/y.d/", Path::Directory);
    EXPECT_EQ(dir.getName(), "y.d");
    EXPECT_EQ(dir.getExtension(), "");
    EXPECT_EQ(dir.getParent().getPath(), "/x/");

    // The root has an empty name and is its own parent; a drive is named "C:" and is also its own
    // parent.
    EXPECT_EQ(Path("/", Path::Directory).getName(), "");
    EXPECT_EQ(Path("/", Path::Directory).getParent().getPath(), "/");
    EXPECT_EQ(Path("/top.txt", Path::File).getParent().getPath(), "/");
    EXPECT_EQ(Path("C:", Path::Drive).getParent().getPath(), "/C:/");
    EXPECT_EQ(Path("C:", Path::Drive).getName(), "C:");
    EXPECT_EQ(Path("/My Files/a b c.mkv", Path::File).getName(false), "a b c");
}

TEST(PathTest, parentsMatchWholeComponentsOnly)
{
    const Path ab("/a/b/", Path::Directory);
    // isParentOf matches whole components: "/a/bc" shares the text "/a/b" but not the directory. A
    // path is not its own parent, and a file is never a parent.
    EXPECT_TRUE(ab.isParentOf(Path("/a/b/c", Path::File)));
    EXPECT_TRUE(ab.isParentOf(Path("/a/b/c/", Path::Directory)));
    EXPECT_FALSE(ab.isParentOf(Path("/a/bc", Path::File)));
    EXPECT_FALSE(ab.isParentOf(ab));
    EXPECT_FALSE(Path("/a/b", Path::File).isParentOf(Path("/a/b/c", Path::File)));
    // The default Path is the root, which is parent of any other path.
    EXPECT_TRUE(Path().isParentOf(Path("/a", Path::File)));
}

TEST(PathTest, appendsOnlyToDirectories)
{
    Path path("/data", Path::Directory);
    path.appendDirectory("Мои фильмы");
    EXPECT_EQ(path.getPath(), "/data/Мои фильмы/");
    path.appendFile("clip one.avi");
    EXPECT_EQ(path.getPath(), "/data/Мои фильмы/clip one.avi");
    EXPECT_EQ(path.getNativePath(), path.getPath());
    EXPECT_TRUE(path.isFile());

    // Once the path names a file, both appends leave it unchanged; a drive takes no appends
    // either.
    path.appendFile("more");
    path.appendDirectory("more");
    EXPECT_EQ(path.getPath(), "/data/Мои фильмы/clip one.avi");

    Path drive("C:", Path::Drive);
    drive.appendDirectory("x");
    drive.appendFile("y");
    EXPECT_EQ(drive.getPath(), "/C:/");
}

TEST(PathTest, takesTheLastComponentOfAnyText)
{
    // Unlike the constructor, lastComponent splits at '\' as well as '/'. Text ending in a
    // separator gives an empty name.
    EXPECT_EQ(Path::lastComponent("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(Path::lastComponent("/a/b/"), "");
    EXPECT_EQ(Path::lastComponent("a\\b"), "b");
    EXPECT_EQ(Path::lastComponent("/a\\b/c"), "c");
    EXPECT_EQ(Path::lastComponent("plain"), "plain");
}

TEST(PathTest, ordersByteWiseByTheSlashForm)
{
    std::vector<Path> paths = {Path("/b", Path::File), Path("/a/", Path::Directory),
                               Path("/B", Path::File), Path("/a b", Path::File)};
    // Sorting uses the byte order of the slash form: 'B' (0x42) comes before 'a' (0x61), and "/a
    // b" comes before "/a/" because a space (0x20) is below '/' (0x2F).
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const Path& p : paths)
        texts.push_back(p.getPath());
    EXPECT_EQ(texts, (std::vector<std::string>{"/B", "/a b", "/a/", "/b"}));
}
