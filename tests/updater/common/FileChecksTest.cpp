// SHA-1 of files against sha1sum, and the RSA signature check with keys made by openssl.
#include "common/Common.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtCoreEnvironment.h"
#include "UpdateFixtures.h"

namespace {

// Registered during static initialisation, so QSettings has its QCoreApplication before the suite
// runs.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

class FileChecksTest : public ::testing::Test
{
protected:
    // Both key pairs are made once and shared by every test in the suite.
    static void SetUpTestSuite()
    {
        s_keys = new QTemporaryDir;
        s_key = UpdateFixtures::makeKeyPair(s_keys->path());
        // makeKeyPair always writes private.pem in the folder it is given, so the second pair
        // needs its own folder or it would overwrite the first.
        QDir(s_keys->path()).mkdir(QStringLiteral("other"));
        s_otherKey = UpdateFixtures::makeKeyPair(s_keys->path() + QStringLiteral("/other"));
    }
    static void TearDownTestSuite()
    {
        // Deleting the folder also removes both private key files.
        delete s_keys;
        s_keys = nullptr;
    }
    void SetUp() override
    {
        // An empty public key means an openssl command failed while the suite was being set up.
        ASSERT_FALSE(s_key.publicKeyPem.isEmpty());
        // Before each test, the suite's own public key is installed as the update key, so tests
        // that change it do not affect the next one.
        UpdateFixtures::setSetting(Common::updatePublicKeyKey(), QString::fromUtf8(s_key.publicKeyPem));
    }

    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        // The result of open is not checked; a failed write shows up later as a wrong digest or
        // signature.
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

    static QTemporaryDir* s_keys;
    static UpdateFixtures::KeyPair s_key;
    static UpdateFixtures::KeyPair s_otherKey;
    QTemporaryDir m_dir;
};

// Static members need these definitions outside the class.
QTemporaryDir* FileChecksTest::s_keys = nullptr;
UpdateFixtures::KeyPair FileChecksTest::s_key;
UpdateFixtures::KeyPair FileChecksTest::s_otherKey;

}

TEST_F(FileChecksTest, sha1MatchesSha1sum)
{
    // Sizes around the 16,384-byte read chunk.
    for (const int size : {0, 1, 16383, 16384, 16385, 100000}) {
        // Filled with the byte pattern i * 7919 & 0xFF, so neighbouring bytes differ and a chunk
        // read at the wrong offset would change the digest.
        QByteArray content(size, '\0');
        for (int i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 7919) & 0xFF);
        const QString path = writeFile(QStringLiteral("file") + QString::number(size), content);
        const Common::Sha1Result result = Common::getFileSha1(path);
        ASSERT_TRUE(result.ok) << size;
        EXPECT_TRUE(result.error.isEmpty());
        // getFileSha1 returns raw digest bytes; toHex gives the lower-case form that sha1sum
        // prints.
        EXPECT_EQ(result.digest.toHex(), UpdateFixtures::sha1sum(path)) << size;
    }
    // The well-known SHA-1 of empty input.
    EXPECT_EQ(Common::getFileSha1(writeFile(QStringLiteral("empty"), {})).digest.toHex(),
              QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST_F(FileChecksTest, missingFileIsAReadingError)
{
    const QString path = m_dir.filePath(QStringLiteral("missing"));
    const Common::Sha1Result result = Common::getFileSha1(path);
    EXPECT_FALSE(result.ok);
    // The message names the path followed by " : " and then a reason, which is not checked here.
    EXPECT_TRUE(result.error.startsWith(QStringLiteral("File reading error: file ") + path + QStringLiteral(" : ")))
        << result.error.toStdString();
    // Reading a folder as a file fails.
    EXPECT_FALSE(Common::getFileSha1(m_dir.path()).ok);   // a folder reads nothing
}

TEST_F(FileChecksTest, signatureVerifiesOnlyTheSignedDigestUnderTheUpdateKey)
{
    const QString archive = writeFile(QStringLiteral("update.zip"), "archive bytes");
    const QString changed = writeFile(QStringLiteral("changed.zip"), "archive bytez");
    const QByteArray good = UpdateFixtures::sign(s_key.privateKeyPath, archive);
    const QByteArray foreign = UpdateFixtures::sign(s_otherKey.privateKeyPath, archive);
    // A 2048-bit RSA key gives 256-byte signatures (2048 / 8).
    ASSERT_EQ(good.size(), 256);
    QByteArray tampered = good;
    // Flips the lowest bit of one byte in the middle of the signature.
    tampered[100] = static_cast<char>(tampered[100] ^ 0x01);

    const Common::Sha1Result digest = Common::getFileSha1(archive);
    // Only the first case pairs the right digest, the right key and an intact full-length
    // signature. Each other case breaks exactly one of these.
    const struct { const char* name; QByteArray signature; Common::Sha1Result digest; bool ok; } cases[] = {
        {"good", good, digest, true},
        {"other file", good, Common::getFileSha1(changed), false},
        {"tampered signature", tampered, digest, false},
        {"other key", foreign, digest, false},
        {"truncated", good.left(255), digest, false},
        {"empty", QByteArray(), digest, false},
        {"no digest", good, Common::Sha1Result{}, false},
    };
    for (const auto& c : cases) {
        const Common::SignatureCheckResult result = Common::verifySignature(c.signature, c.digest);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        // An error text is present exactly when verification fails.
        EXPECT_EQ(result.error.isEmpty(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(result.error.startsWith(QStringLiteral("Verifi signature error: "))) << c.name;
        }
    }
}

// The settings file as the README tells a user to write it by hand: the key on one line,
// its line ends written "\n" between quotes.
TEST_F(FileChecksTest, keyWrittenByHandInTheSettingsFileVerifies)
{
    const QString archive = writeFile(QStringLiteral("update.zip"), "archive bytes");
    QByteArray pem = s_key.publicKeyPem;
    // Removes carriage returns, then writes each newline as a backslash followed by n, so the
    // whole key fits on one line between quotes.
    pem.replace("\r", "").replace("\n", "\\n");
    // Native QSettings on Unix reads $XDG_CONFIG_HOME/organisation/application.conf, which the
    // test main has pointed at its temporary folder.
    const QString folder = QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/Balvik");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile conf(folder + QStringLiteral("/Quarn3.conf"));
    // Truncate replaces whatever the store held, including the key that SetUp installed.
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    conf.write("[General]\nUpdateServer=updates.example.org:8080\nUpdatePublicKey=\"" + pem + "\"\n");
    conf.close();
    // Shows that the settings now come from the hand-written file.
    EXPECT_EQ(Common::getUpdateServer(), QStringLiteral("updates.example.org:8080"));
    const Common::SignatureCheckResult result =
        Common::verifySignature(UpdateFixtures::sign(s_key.privateKeyPath, archive), Common::getFileSha1(archive));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
}

TEST_F(FileChecksTest, withoutAUsableKeyNothingVerifies)
{
    const QString archive = writeFile(QStringLiteral("update.zip"), "archive bytes");
    const QByteArray good = UpdateFixtures::sign(s_key.privateKeyPath, archive);
    // An empty key and a PEM block whose body is not valid key data must both fail with the same
    // message prefix.
    for (const QString& key : {QString(), QStringLiteral("-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n")}) {
        UpdateFixtures::setSetting(Common::updatePublicKeyKey(), key);
        const Common::SignatureCheckResult result = Common::verifySignature(good, Common::getFileSha1(archive));
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.startsWith(QStringLiteral("Unable to read RSA public key UpdatePublicKey ")))
            << result.error.toStdString();
    }
}

TEST_F(FileChecksTest, installerNeedsASignatureBesideIt)
{
    const QString installer = writeFile(QStringLiteral("setup.exe"), "installer");
    // With no signature file next to it, the installer is not valid.
    EXPECT_FALSE(Common::isDigitalSignatureValid(installer));
    // The signature is looked for at the installer path followed by ".signature". Here it is
    // signed with a key other than the update key, so it is still refused.
    writeFile(QStringLiteral("setup.exe.signature"), UpdateFixtures::sign(s_otherKey.privateKeyPath, installer));
    EXPECT_FALSE(Common::isDigitalSignatureValid(installer));
    writeFile(QStringLiteral("setup.exe.signature"), UpdateFixtures::sign(s_key.privateKeyPath, installer));
    // Only a signature made with the update key's private half is accepted.
    EXPECT_TRUE(Common::isDigitalSignatureValid(installer));
}
