/*
 * Checks an update archive against a detached signature. getFileSha1 hashes a file in fixed-size
 * chunks with OpenSSL's SHA-1. verifySignature checks an RSA PKCS #1 v1.5 signature over that
 * 20-byte digest, using the PEM public key from the settings. isDigitalSignatureValid joins the
 * two for a file and its ".signature" neighbour. Every OpenSSL object is held by a std::unique_ptr
 * with a deleter below, so each early return frees what was made.
 */
#include "common/Common.h"

#include <memory>

#include <QFile>
#include <QtDebug>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace Common {

namespace {

// Bytes read per step, so the archive is hashed without being loaded whole.
constexpr qint64 ChunkSize = 16384;
// SHA-1 digest length, checked after finalization and again before verification.
constexpr int Sha1Size = 20;

// Deleters that let std::unique_ptr release OpenSSL objects on every return path.
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct PKeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PKeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };

QString lastOpenSslError()
{
    // ERR_get_error takes the oldest queued error, and ERR_error_string_n cuts its text to fit
    // these 256 bytes.
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return QString::fromLatin1(text);
}

// Returns null when the memory BIO cannot be made, when no PEM public key can be parsed (an empty
// setting included) or when the key is not RSA.
std::unique_ptr<EVP_PKEY, PKeyFree> readPublicKey(const QByteArray& pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return nullptr;
    return key;
}

}

Sha1Result getFileSha1(const QString& path)
{
    Sha1Result result;
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The context is set up before the open result is looked at, so a failed setup is reported
    // even for a missing file.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        result.error = QStringLiteral("Unable to initialize SHA1 context");
        return result;
    }
    // An unopened file counts as a read failure: the loop is skipped, and the error names the path
    // with QFile's reason.
    bool readFailed = !opened;
    while (opened && !file.atEnd()) {
        const QByteArray chunk = file.read(ChunkSize);
        // An empty read before the end means the read failed; without this break the loop would
        // ask for the same chunk forever.
        if (chunk.isEmpty()) {
            readFailed = true;
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(chunk.size())) != 1) {
            result.error = QStringLiteral("Error while hash chunk of data") + QString::number(chunk.size())
                + QStringLiteral(" size");
            return result;
        }
    }
    if (readFailed || file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("File reading error: file ") + path + QStringLiteral(" : ") + file.errorString();
        return result;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != Sha1Size) {
        result.error = QStringLiteral("Error at end of SHA1 calculation");
        return result;
    }
    result.digest = QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(size));
    result.ok = true;
    return result;
}

SignatureCheckResult verifySignature(const QByteArray& signature, const Sha1Result& digest)
{
    SignatureCheckResult result;
    // Clearing the queue first makes lastOpenSslError report this call's failure rather than an
    // older one.
    ERR_clear_error();
    const auto key = readPublicKey(getUpdatePublicKey());
    if (!key) {
        result.error = QStringLiteral("Unable to read RSA public key ") + updatePublicKeyKey() + QLatin1Char(' ')
            + lastOpenSslError();
        return result;
    }
    // A digest that was never computed must not verify against anything.
    if (!digest.ok || digest.digest.size() != Sha1Size) {
        result.error = QStringLiteral("Verifi signature error: no SHA1 digest");
        return result;
    }
    // The signature signs the archive's SHA-1 digest (DigestInfo with SHA-1, PKCS #1 v1.5).
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The steps short-circuit, so the first failing one leaves its error queued for
    // lastOpenSslError.
    const bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
        && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1
        && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1
        && EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                           static_cast<size_t>(signature.size()),
                           reinterpret_cast<const unsigned char*>(digest.digest.constData()), Sha1Size) == 1;
    if (!verified) {
        result.error = QStringLiteral("Verifi signature error: ") + lastOpenSslError();
        return result;
    }
    result.ok = true;
    return result;
}

// For "a/update_1.zip" the signature is read raw from "a/update_1.zip.signature". A hashing
// failure is passed on and is rejected by verifySignature's digest check.
bool isDigitalSignatureValid(const QString& path)
{
    QFile signatureFile(path + QStringLiteral(".signature"));
    if (!signatureFile.open(QIODevice::ReadOnly)) {
        qDebug() << "file signature" << path << "missing";
        return false;
    }
    const SignatureCheckResult check = verifySignature(signatureFile.readAll(), getFileSha1(path));
    qDebug() << "file signature" << path << (check.ok ? "valid" : qPrintable(check.error));
    return check.ok;
}

}
