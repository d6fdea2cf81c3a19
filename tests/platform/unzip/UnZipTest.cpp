// Extraction of archives made by zip(1) and python3's zipfile.
#include "unzip/UnZip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtCoreEnvironment.h"
#include "UpdateFixtures.h"

namespace {

// AddGlobalTestEnvironment takes ownership of the QtCoreEnvironment. Keeping its result in a
// namespace-scope constant makes the registration run during static initialisation, before the
// tests start.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

using UpdateFixtures::ZipEntry;

// Each test gets its own QTemporaryDir, and path() resolves names inside it, so nothing a test
// writes outlives the fixture.
class UnZipTest : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Missing parent folders are created first, so nested names like "in/plugins/..." can be
    // written directly. A failed open returns from this helper only, and the calling test goes on.
    void write(const QString& name, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // The open is not checked, so a missing file reads as an empty array and shows up as a content
    // mismatch.
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryDir m_dir;
};

// Builds the same text on every call: 40000 multiples of 31 ("0 31 62 ..."). Tests can compare
// extracted content with a fresh copy.
QByteArray bigText()
{
    QByteArray text;
    for (int i = 0; i < 40000; ++i)
        text += QByteArray::number(i * 31) + ' ';
    return text;
}

}

TEST_F(UnZipTest, unpacksWhatZipPacked)
{
    write(QStringLiteral("in/quarn3"), "#!/bin/sh\necho new\n");
    // Only the owner bits are set, execute among them. The later isExecutable check then shows
    // that the entry's stored mode was restored.
    QFile::setPermissions(path(QStringLiteral("in/quarn3")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    write(QStringLiteral("in/plugins/libnpQuarnPlugin.so"), bigText());
    write(QStringLiteral("in/empty"), {});
    QDir().mkpath(path(QStringLiteral("in/emptydir")));
    // Deflated and, with -0, stored entries.
    bool ok = false;
    const QString zip = path(QStringLiteral("a.zip"));
    QProcess packer;
    packer.setWorkingDirectory(path(QStringLiteral("in")));
    // Running from inside "in" with "." makes the entry names relative, so they land directly
    // under "out".
    packer.start(QStringLiteral("zip"), {QStringLiteral("-qr"), zip, QStringLiteral(".")});
    ASSERT_TRUE(packer.waitForFinished(30000));
    ASSERT_EQ(packer.exitCode(), 0);
    // -0 stores the file without compression. It is given an absolute path, so the entry name is
    // read back from fileList() rather than assumed.
    UpdateFixtures::run(QStringLiteral("zip"), {QStringLiteral("-q0"), path(QStringLiteral("stored.zip")), path(QStringLiteral("in/quarn3"))}, &ok);
    ASSERT_TRUE(ok);

    UnZip unzip;
    ASSERT_EQ(unzip.openArchive(zip), UnZip::Ok);
    // ExtractPaths recreates the entries' folders, which is why "plugins/" and the empty
    // "emptydir" appear under out.
    ASSERT_EQ(unzip.extractAll(path(QStringLiteral("out")), UnZip::ExtractPaths), UnZip::Ok);
    unzip.closeArchive();
    EXPECT_EQ(read(QStringLiteral("out/quarn3")), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("out/quarn3"))).isExecutable());
    EXPECT_EQ(read(QStringLiteral("out/plugins/libnpQuarnPlugin.so")), bigText());
    // The plug-in file was written without execute bits, so extraction must not add them.
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("out/plugins/libnpQuarnPlugin.so"))).isExecutable());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("out/empty"))).isFile());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("out/emptydir"))).isDir());

    // The same UnZip object is reused after closeArchive.
    ASSERT_EQ(unzip.openArchive(path(QStringLiteral("stored.zip"))), UnZip::Ok);
    ASSERT_EQ(unzip.fileList().size(), 1);
    // The read below joins "stored/" with the listed name, so this expects extraction without
    // flags to keep the entry's path too.
    ASSERT_EQ(unzip.extractAll(path(QStringLiteral("stored"))), UnZip::Ok);
    EXPECT_EQ(read(QStringLiteral("stored/") + unzip.fileList().first()), "#!/bin/sh\necho new\n");
}

TEST_F(UnZipTest, refusesEntriesThatLeaveTheTargetFolder)
{
    // Each archive holds a harmless "good.txt" before the offending entry. An empty target
    // afterwards therefore shows that every name was checked before anything was written. The last
    // case is a link entry pointing at /etc, and it expects a different code from the path cases.
    const struct { const char* name; ZipEntry evil; UnZip::ErrorCode code; } cases[] = {
        {"parent", {QStringLiteral("../evil"), "x"}, UnZip::UnsafeEntryName},
        {"deep parent", {QStringLiteral("a/../../evil"), "x"}, UnZip::UnsafeEntryName},
        {"absolute", {QStringLiteral("/tmp/evil"), "x"}, UnZip::UnsafeEntryName},
        {"parent folder", {QStringLiteral("../evildir/"), ""}, UnZip::UnsafeEntryName},
        {"symbolic link", {QStringLiteral("link"), "/etc", 0777, true}, UnZip::UnsupportedEntry},
    };
    for (const auto& c : cases) {
        const QString zip = path(QString::fromLatin1(c.name) + QStringLiteral(".zip"));
        ASSERT_TRUE(UpdateFixtures::makeZip(zip, {{QStringLiteral("good.txt"), "good"}, c.evil})) << c.name;
        const QString target = path(QStringLiteral("box/target"));
        QDir().mkpath(target);
        UnZip unzip;
        ASSERT_EQ(unzip.openArchive(zip), UnZip::Ok) << c.name;
        EXPECT_EQ(unzip.extractAll(target), c.code) << c.name;
        // Nothing at all was written, not even the harmless entry.
        EXPECT_TRUE(QDir(target).isEmpty()) << c.name;
        // Target must be the only thing in box, so neither ../evil nor ../evildir/ was created
        // beside it.
        EXPECT_EQ(QDir(path(QStringLiteral("box"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("target")}) << c.name;
        // The absolute case must not have touched the real /tmp.
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/evil"))) << c.name;
    }
}

TEST_F(UnZipTest, damagedArchivesFail)
{
    write(QStringLiteral("notzip"), "this is no archive at all, just text");
    UnZip unzip;
    // A missing file gives OpenFailed and an existing non-zip file gives InvalidArchive. After
    // these failed opens nothing is open, so extractAll reports NoOpenArchive.
    EXPECT_EQ(unzip.openArchive(path(QStringLiteral("missing.zip"))), UnZip::OpenFailed);
    EXPECT_EQ(unzip.openArchive(path(QStringLiteral("notzip"))), UnZip::InvalidArchive);
    EXPECT_EQ(unzip.extractAll(path(QStringLiteral("x"))), UnZip::NoOpenArchive);

    const QString zip = path(QStringLiteral("b.zip"));
    ASSERT_TRUE(UpdateFixtures::makeZip(zip, {{QStringLiteral("data.bin"), bigText()}}));
    QFile file(zip);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The headers stay intact, so openArchive still succeeds and the damage shows only during
    // extraction.
    bytes[200] = static_cast<char>(bytes[200] ^ 0x55);   // inside the deflated data
    file.seek(0);
    file.write(bytes);
    file.close();
    ASSERT_EQ(unzip.openArchive(zip), UnZip::Ok);
    EXPECT_EQ(unzip.extractAll(path(QStringLiteral("out"))), UnZip::Corrupted);
    // The corrupt entry leaves no partial output file behind.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("out/data.bin"))));
}
