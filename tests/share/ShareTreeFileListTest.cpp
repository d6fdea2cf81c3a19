#include "share/ShareTree.h"

#include <string>

#include <gtest/gtest.h>

#include "ShareFixture.h"

class ShareTreeFileListTest : public ShareFixture
{
};

TEST_F(ShareTreeFileListTest, emptyShareListsOnlyTheListingElement)
{
    ShareTree tree;
    tree.load();
    const std::string list = *tree.getFileList();
    EXPECT_EQ("<FileListing Version=\"1\" Base=\"/\"/>\r\n", list);
    EXPECT_EQ(list, bunzip2(m_sandbox, *tree.getFileListBz2()));
}

TEST_F(ShareTreeFileListTest, listsTheTreeByShareNamesAndMatchesItsBzip2Form)
{
    const std::string film = write("Films/Sub Dir/A&B <\"x'>.AVI", std::string(1500, 'f'));
    write("Films/Empty/.keep", "a folder holding only a hidden file");
    const std::string tth = rhashTTH(film);
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("Movies", folder("Films")));
    tree.tick(1000);

    // Asking for the compressed form first builds the text too.
    const std::string bz2 = *tree.getFileListBz2();
    const std::string list = *tree.getFileList();
    EXPECT_EQ(list, bunzip2(m_sandbox, bz2));
    // Only the compressed form is kept: the text is made from it when asked for.
    SharedBuffer kept;
    EXPECT_FALSE(tree.peekFileList(false, kept));
    EXPECT_TRUE(tree.peekFileList(true, kept));

    const std::string head = "<FileListing Version=\"1\" Base=\"/\">\r\n\t<Directory Name=\"movies\">\r\n";
    const std::string sub = "\t\t<Directory Name=\"sub dir\">\r\n"
                            "\t\t\t<File Name=\"a&amp;b &lt;&quot;x&apos;&gt;.avi\" Size=\"1500\" TTH=\"" +
                            tth + "\"/>\r\n\t\t</Directory>\r\n";
    const std::string empty = "\t\t<Directory Name=\"empty\"/>\r\n";
    const std::string tail = "\t</Directory>\r\n</FileListing>\r\n";
    // Children come in table order, which promises nothing.
    EXPECT_TRUE(list == head + sub + empty + tail || list == head + empty + sub + tail) << list;

    // Cached until the next save: the same bytes, even after a change.
    ASSERT_TRUE(tree.removeShare("movies"));
    EXPECT_EQ(list, *tree.getFileList());
    EXPECT_EQ(bz2, *tree.getFileListBz2());
    tree.tick(1001);
    EXPECT_EQ("<FileListing Version=\"1\" Base=\"/\"/>\r\n", *tree.getFileList());
    // The text asked for first is kept until the compressed form is made from it.
    EXPECT_TRUE(tree.peekFileList(false, kept));
    EXPECT_EQ(*kept, bunzip2(m_sandbox, *tree.getFileListBz2()));
    EXPECT_FALSE(tree.peekFileList(false, kept));
}

// Names go out raw in $SR answers and in the list: a '|' would end an answer, a control
// byte would make the whole list ill-formed. Such files are not shared, and a stored
// entry with such a name stays out of the list.
TEST_F(ShareTreeFileListTest, namesThatCannotGoOutAsTheyAreAreLeftOut)
{
    write("Films/ok.avi", "ok");
    for (const char* name : {"a|b.avi", "c$d.avi", "e\x05" "f.avi", "g\x01h.avi", "i\nj.avi", "k|l/m.avi"})
        write(std::string("Films/") + name, "not shared");
    const std::string known = write("Other/known.avi", "known");
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("Movies", folder("Films")));
    ASSERT_TRUE(tree.addFile("bad\x01name", Path(known, Path::File), TTHValue(rhashTTH(known)), 5));
    tree.tick(1000);

    const std::string list = *tree.getFileList();
    EXPECT_EQ(list, "<FileListing Version=\"1\" Base=\"/\">\r\n\t<Directory Name=\"movies\">\r\n"
                    "\t\t<File Name=\"ok.avi\" Size=\"2\" TTH=\"" + rhashTTH(at("Films/ok.avi")) + "\"/>\r\n"
                    "\t</Directory>\r\n</FileListing>\r\n");
    EXPECT_TRUE(tree.itemExists("movies/ok.avi"));
    EXPECT_FALSE(tree.itemExists("movies/a|b.avi"));
    EXPECT_FALSE(tree.itemExists("movies/k|l"));
}
