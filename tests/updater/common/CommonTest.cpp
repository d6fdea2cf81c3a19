// Update settings, client id, set file names and the folder helpers.
#include "common/Common.h"
#include "common/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtCoreEnvironment.h"
#include "UpdateFixtures.h"

namespace {

// Registered during static initialisation, so the QCoreApplication exists before any test in this
// program runs.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// Same organisation and application names as UpdateFixtures::setSetting, so tests read back what
// the fixtures and Common write.
QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Balvik"), QStringLiteral("Quarn3"));
}

void write(const QString& path, const QByteArray& content)
{
    // Creates any missing parent folders first, so nested paths such as a/b/file can be written in
    // one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // An ASSERT inside a void helper only returns from the helper; the calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray read(const QString& path)
{
    QFile file(path);
    // The result of open is not checked: a missing file reads as an empty QByteArray, which then
    // fails the caller's comparison.
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Decodes RFC 4648 Base32 without padding.
QByteArray fromBase32(const QString& text)
{
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QByteArray out;
    unsigned buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        // Each character adds five bits to the low end of the buffer; the position of the
        // character in the alphabet is its value.
        buffer = (buffer << 5) | static_cast<unsigned>(alphabet.indexOf(c));
        bits += 5;
        if (bits >= 8) {
            // As soon as eight or more bits are pending, the top eight are emitted. Fewer than
            // eight left at the end are dropped, so 39 characters (195 bits) give 24 bytes.
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

class CommonTest : public ::testing::Test
{
protected:
    // Clearing the store before each test means every test starts with no Uuid, Cid or update
    // settings.
    void SetUp() override { store().clear(); }
    // A new temporary folder for each test, removed with the fixture.
    QTemporaryDir m_dir;
};

}

TEST_F(CommonTest, clientIdIsMadeOnceFromTheInstallationUuid)
{
    // The first call finds no Uuid and no Cid, so it must create both.
    const QString cid = Common::getClientId();
    QSettings settings = store();
    const QString uuid = settings.value(QStringLiteral("Uuid")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")).match(uuid).hasMatch())
        << uuid.toStdString();
    // 39 Base32 characters carry 195 bits, which is 24 bytes plus three spare bits.
    ASSERT_EQ(cid.size(), 39);
    // The three spare bits must be zero. That leaves the last character only the values 0, 8, 16
    // or 24, which are A, I, Q and Y.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z2-7]{38}[AIQY]$")).match(cid).hasMatch());
    EXPECT_EQ(settings.value(QStringLiteral("Cid")).toString(), cid);
    // The second call returns the stored Cid rather than building a new one.
    EXPECT_EQ(Common::getClientId(), cid);
}

TEST_F(CommonTest, clientIdCarriesTheInstallationUuidInItsFirstBytes)
{
    // Given with braces and upper case: the installation id parses either way.
    UpdateFixtures::setSetting(QStringLiteral("Uuid"), QStringLiteral("{01020304-0506-0708-090A-0B0C0D0E0F10}"));
    // Decodes the id back to its 24-byte record.
    const QByteArray record = fromBase32(Common::getClientId());
    ASSERT_EQ(record.size(), 24);
    // The expected bytes are the UUID's first three groups with each group's byte order reversed:
    // 01020304 becomes 04030201, 0506 becomes 0605, 0708 becomes 0807.
    EXPECT_EQ(record.left(8), QByteArray::fromHex("0403020106050807"));
    // The braced, upper-case Uuid is kept as written; only the Cid is added.
    EXPECT_EQ(store().value(QStringLiteral("Uuid")).toString(), QStringLiteral("{01020304-0506-0708-090A-0B0C0D0E0F10}"));
}

TEST_F(CommonTest, storedClientIdIsReturnedUnchanged)
{
    UpdateFixtures::setSetting(QStringLiteral("Cid"), QStringLiteral("SOMEID"));
    // The bad Uuid is never looked at, because a stored Cid is returned first.
    UpdateFixtures::setSetting(QStringLiteral("Uuid"), QStringLiteral("not a uuid"));
    EXPECT_EQ(Common::getClientId(), QStringLiteral("SOMEID"));
}

TEST_F(CommonTest, unparsableUuidIsReplaced)
{
    UpdateFixtures::setSetting(QStringLiteral("Uuid"), QStringLiteral("garbage"));
    Common::getClientId();
    // 36 characters is the plain hyphenated form without braces (32 hex digits and 4 hyphens), so
    // "garbage" was overwritten by a newly made UUID.
    EXPECT_EQ(store().value(QStringLiteral("Uuid")).toString().size(), 36);
}

TEST_F(CommonTest, updateSettingsDefaultToNothing)
{
    EXPECT_TRUE(Common::getUpdateChannel().isEmpty());
    EXPECT_TRUE(Common::getUpdateServer().isEmpty());
    EXPECT_TRUE(Common::getUpdatePublicKey().isEmpty());
    UpdateFixtures::setSetting(QStringLiteral("UpdateChannel"), QStringLiteral("beta"));
    EXPECT_EQ(Common::getUpdateChannel(), QStringLiteral("beta"));
    // setNeedUpdate stores a true needUpdate flag in the same store.
    Common::setNeedUpdate();
    EXPECT_TRUE(store().value(QStringLiteral("needUpdate")).toBool());
}

TEST_F(CommonTest, updateSetFileNames)
{
    EXPECT_EQ(Common::getUpdateFileName(QStringLiteral("3.2.4.3")), QStringLiteral("update_3.2.4.3.zip"));
    EXPECT_EQ(Common::getUpdateVersionFileName(QStringLiteral("1")), QStringLiteral("update_1.version"));
    EXPECT_EQ(Common::getUpdateSha1FileName(QStringLiteral("1")), QStringLiteral("update_1.sha1"));
    EXPECT_EQ(Common::getUpdateSignatureFileName(QStringLiteral("1")), QStringLiteral("update_1.signature"));
}

TEST_F(CommonTest, onlyPlainVersionsAreSafeInFileNames)
{
    // Accepted versions use only digits, letters, dots, hyphens and underscores. Rejected ones are
    // empty, contain a separator, start with a dot, contain two dots in a row, or contain white
    // space.
    const struct { const char* version; bool safe; } cases[] = {
        {"3.2.4.3", true}, {"4.0-beta_1", true}, {"", false}, {"..", false}, {"../x", false},
        {"1/2", false}, {".hidden", false}, {"1..2", false}, {"a b", false}, {"1\n2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::isSafeVersion(QString::fromLatin1(c.version)), c.safe) << c.version;
}

TEST_F(CommonTest, removeDirRemovesLinksButNotWhatTheyPointTo)
{
    const QString outside = m_dir.filePath(QStringLiteral("outside"));
    write(outside + QStringLiteral("/keep.txt"), "keep");
    const QString tree = m_dir.filePath(QStringLiteral("tree"));
    write(tree + QStringLiteral("/a/b/file"), "x");
    // A folder link inside the tree points at a folder outside it. The next line adds a file link
    // pointing at a file outside it.
    ASSERT_TRUE(QFile::link(outside, tree + QStringLiteral("/a/link")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep.txt"), tree + QStringLiteral("/filelink")));

    EXPECT_TRUE(Common::removeDir(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    // The link targets survive: removeDir deleted the links themselves without following them.
    EXPECT_EQ(read(outside + QStringLiteral("/keep.txt")), "keep");
    // Removing a path that no longer exists still reports success.
    EXPECT_TRUE(Common::removeDir(tree));   // already gone
}

TEST_F(CommonTest, removeDirRemovesHiddenEntriesToo)
{
    const QString tree = m_dir.filePath(QStringLiteral("tree"));
    // Hidden files and hidden folders must be removed too, or the final existence check would
    // fail.
    write(tree + QStringLiteral("/.hidden"), "x");
    write(tree + QStringLiteral("/.config/settings"), "x");
    write(tree + QStringLiteral("/shown"), "x");
    EXPECT_TRUE(Common::removeDir(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
}

TEST_F(CommonTest, copyDirMakesAFreshCopy)
{
    const QString source = m_dir.filePath(QStringLiteral("src"));
    write(source + QStringLiteral("/one"), "1");
    write(source + QStringLiteral("/sub/two"), "2");
    // A link back to the source's own root. Following it would copy the tree into itself without
    // end.
    ASSERT_TRUE(QFile::link(source, source + QStringLiteral("/sub/loop")));
    const QString target = m_dir.filePath(QStringLiteral("dst"));
    // The stale file already in the target must be gone afterwards, so copyDir replaces the target
    // rather than merging into it.
    write(target + QStringLiteral("/stale"), "old");

    EXPECT_TRUE(Common::copyDir(source, target));
    EXPECT_EQ(read(target + QStringLiteral("/one")), "1");
    EXPECT_EQ(read(target + QStringLiteral("/sub/two")), "2");
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/stale")));
    // The looping link is not reproduced in the copy.
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/sub/loop")));
}

TEST_F(CommonTest, copyFolderOverwritesAndKeepsTheRest)
{
    const QString source = m_dir.filePath(QStringLiteral("src"));
    write(source + QStringLiteral("/prog"), "new");
    write(source + QStringLiteral("/lib/x.so"), "newlib");
    // Sets the owner-execute bit on the source program so the copy can be checked for it.
    QFile::setPermissions(source + QStringLiteral("/prog"), QFile::permissions(source + QStringLiteral("/prog")) | QFileDevice::ExeOwner);
    const QString target = m_dir.filePath(QStringLiteral("dst"));
    write(target + QStringLiteral("/prog"), "old");
    write(target + QStringLiteral("/mine"), "kept");

    // Unlike copyDir, copyFolder merges: it overwrites files of the same name, keeps the execute
    // bit and leaves the target's other files alone.
    EXPECT_TRUE(FileUtils::copyFolder(source, target));
    EXPECT_EQ(read(target + QStringLiteral("/prog")), "new");
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/prog")).isExecutable());
    EXPECT_EQ(read(target + QStringLiteral("/lib/x.so")), "newlib");
    EXPECT_EQ(read(target + QStringLiteral("/mine")), "kept");
    // A missing source is reported as failure.
    EXPECT_FALSE(FileUtils::copyFolder(m_dir.filePath(QStringLiteral("missing")), target));
}

TEST_F(CommonTest, temporaryFoldersAreNeverShared)
{
    // The base folder does not exist yet, so createTmpDir has to create it.
    const QString base = m_dir.filePath(QStringLiteral("updates"));
    const QString first = FileUtils::createTmpDir(base);
    const QString second = FileUtils::createTmpDir(base);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith(QStringLiteral("quarn3update.")));
    // A new temporary folder is empty.
    EXPECT_TRUE(QDir(second).isEmpty());
    write(m_dir.filePath(QStringLiteral("file")), "x");
    // A base path that is a regular file cannot hold a folder, and createTmpDir gives an empty
    // string.
    EXPECT_TRUE(FileUtils::createTmpDir(m_dir.filePath(QStringLiteral("file"))).isEmpty());
}
