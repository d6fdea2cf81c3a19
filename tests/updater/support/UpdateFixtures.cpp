/*
 * Test helpers that run real outside programs through QProcess and return what those programs
 * produce. run is the common path: it waits up to 60000 ms and counts only a normal exit with code
 * 0 as success. On failure it logs standard error and returns empty output. makeKeyPair, sign and
 * sha1sum are thin calls to openssl and sha1sum built on run. makeZip feeds a JSON entry list to
 * an inline python3 script. setSetting writes the same settings store that the tests read.
 */
#include "UpdateFixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtDebug>

namespace UpdateFixtures {

namespace {

// Builds the archive from a JSON list on its input, so names reach zipfile unchanged.
const char MakeZipScript[] = R"(
import base64, json, sys, zipfile
entries = json.load(sys.stdin)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        info = zipfile.ZipInfo(e['name'])
        info.create_system = 3
        kind = 0o120000 if e['symlink'] else (0o040000 if e['name'].endswith('/') else 0o100000)
        info.external_attr = (kind | e['mode']) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, base64.b64decode(e['content']))
)";

}

QByteArray run(const QString& program, const QStringList& arguments, bool* ok)
{
    QProcess process;
    process.start(program, arguments);
    // A program still running after 60000 ms counts as failed; its partial output is discarded.
    const bool finished = process.waitForFinished(60000);
    const bool good = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!good)
        qWarning() << program << arguments << "failed:" << process.readAllStandardError();
    // ok is optional; callers that pass nothing learn of failure only from the empty result.
    if (ok)
        *ok = good;
    return good ? process.readAllStandardOutput() : QByteArray();
}

KeyPair makeKeyPair(const QString& folder, int bits)
{
    KeyPair pair;
    pair.privateKeyPath = folder + QStringLiteral("/private.pem");
    // If key generation fails, the pkey call that follows reads no file and gives an empty
    // publicKeyPem; run logs the failure but does not stop the program.
    run(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                                     QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:") + QString::number(bits),
                                     QStringLiteral("-out"), pair.privateKeyPath});
    pair.publicKeyPem = run(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), pair.privateKeyPath,
                                                        QStringLiteral("-pubout")});
    return pair;
}

QByteArray sign(const QString& privateKeyPath, const QString& file)
{
    return run(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-sign"),
                                           privateKeyPath, file});
}

QByteArray sha1sum(const QString& file)
{
    // sha1sum prints the digest, then the file name. Only the first 40 hex characters are kept.
    // The "--" ends option parsing so a path starting with '-' is read as a file.
    return run(QStringLiteral("sha1sum"), {QStringLiteral("--"), file}).left(40);
}

bool makeZip(const QString& path, const QList<ZipEntry>& entries)
{
    QJsonArray list;
    for (const ZipEntry& entry : entries) {
        list.append(QJsonObject{{QStringLiteral("name"), entry.name},
                                {QStringLiteral("content"), QString::fromLatin1(entry.content.toBase64())},
                                {QStringLiteral("mode"), entry.mode},
                                {QStringLiteral("symlink"), entry.symlink}});
    }
    QProcess process;
    process.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(MakeZipScript), path});
    // The whole list is written to the script's standard input; closing the channel lets json.load
    // see the end of input.
    process.write(QJsonDocument(list).toJson());
    process.closeWriteChannel();
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (!ok)
        qWarning() << "zipfile failed:" << process.readAllStandardError();
    return ok;
}

void setSetting(const QString& key, const QVariant& value)
{
    // The native format under user scope with these names is the store that CommonTest's store()
    // opens.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Balvik"), QStringLiteral("Quarn3"));
    settings.setValue(key, value);
}

}
