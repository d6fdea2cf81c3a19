#pragma once

#include <QByteArray>
#include <QString>
#include <QList>
#include <QStringList>
#include <QVariant>

// Real outside tools for update tests: keys and signatures from the openssl command line,
// archives from python3's zipfile, digests from sha1sum.
namespace UpdateFixtures {

// Runs a program (argv-style) and returns its standard output; fails the process's
// expectations with an empty result when it does not end with exit code 0.
QByteArray run(const QString& program, const QStringList& arguments, bool* ok = nullptr);

struct KeyPair
{
    QString privateKeyPath;
    QByteArray publicKeyPem;
};
// A fresh RSA key pair in `folder`.
KeyPair makeKeyPair(const QString& folder, int bits = 2048);
// PKCS #1 v1.5 signature of the file's SHA-1 digest (openssl dgst -sha1 -sign).
QByteArray sign(const QString& privateKeyPath, const QString& file);
// sha1sum's lower-case hexadecimal digest.
QByteArray sha1sum(const QString& file);

struct ZipEntry
{
    QString name;         // as stored, '/' ending a folder
    QByteArray content;
    int mode = 0644;      // unix permission bits
    bool symlink = false;
};
// Writes a ZIP archive with python3's zipfile (deflated entries, names kept as given).
bool makeZip(const QString& path, const QList<ZipEntry>& entries);

// Stores settings values in the program's settings store (Balvik/Quarn3).
void setSetting(const QString& key, const QVariant& value);

}
