#pragma once

#include <QByteArray>
#include <QString>

// What the update manager and the updater mode share: settings, the client id, update set
// file names, digest and signature checks, folder removal and copying.
namespace Common {

struct Sha1Result
{
    bool ok = false;          // false until the digest is complete
    QString error;            // empty on success
    QByteArray digest;        // 20 bytes
};

struct SignatureCheckResult
{
    QString error;            // empty on success
    bool ok = false;          // false unless the signature verified
};

// Settings of the program's store (organization "Balvik", application "Quarn3").
QString getUpdateChannel();
// The update server as "host" or "host:port"; empty (the default) means no update checks.
QString getUpdateServer();
// The update-signing public key as PEM text (SubjectPublicKeyInfo); empty by default, and
// then nothing verifies.
QByteArray getUpdatePublicKey();
// The client id `Cid` that update requests carry, made once from `Uuid`.
QString getClientId();
void setNeedUpdate();
void removeNeedUpdate();
// The settings names, for the callers that remove or configure them.
QString needUpdateKey();
QString updateServerKey();
QString updatePublicKeyKey();

// Update set file names: "update_" + version + suffix.
QString getUpdateFileName(const QString& version);
QString getUpdateVersionFileName(const QString& version);
QString getUpdateSha1FileName(const QString& version);
QString getUpdateSignatureFileName(const QString& version);
// A version text that is safe to put in a file name: letters, digits, '.', '_' and '-',
// starting with a letter or digit and without "..". Versions come from the update server.
bool isSafeVersion(const QString& version);

Sha1Result getFileSha1(const QString& path);
// PKCS #1 v1.5 RSA signature with SHA-1 over `digest`, checked with the update key.
SignatureCheckResult verifySignature(const QByteArray& signature, const Sha1Result& digest);
// An installer brought by an update is trusted when the file `path` + ".signature" beside it
// holds a valid signature of its SHA-1 under the update key.
bool isDigitalSignatureValid(const QString& path);

// Removes a folder with everything in it; true when it did not exist. Symbolic links are
// removed, never followed.
bool removeDir(const QString& path);
// A fresh copy of `source` at `target` (an old `target` is removed first).
bool copyDir(const QString& source, const QString& target);

}
