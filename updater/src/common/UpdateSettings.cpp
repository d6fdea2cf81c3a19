/*
 * Reads the update channel, server and PEM public key from the per-user native settings store,
 * keeps the needUpdate flag there and derives a persistent client id. Each accessor opens its own
 * QSettings through openSettings, and its writes are saved when that object is destroyed at the
 * end of the call. getClientId returns a stored "Cid" when present. Otherwise it builds one from
 * the installation UUID and a fresh UUID and stores it, so later calls return the same text.
 */
#include "common/Common.h"

#include <memory>

#include <QSettings>
#include <QUuid>

namespace Common {

namespace {

const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int ClientIdBytes = 24;

// Only the program's own store is read: no fallback to system-wide or organization files.
std::unique_ptr<QSettings> openSettings()
{
    auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                QStringLiteral("Balvik"), QStringLiteral("Quarn3"));
    settings->setFallbacksEnabled(false);
    return settings;
}

QUuid parseUuid(QString text)
{
    // Braces are added when missing; text that does not parse, an empty setting included, yields a
    // null QUuid.
    text = text.trimmed();
    if (!text.startsWith(QLatin1Char('{')))
        text = QLatin1Char('{') + text + QLatin1Char('}');
    return QUuid(text);
}

void putLittleEndian(QByteArray& out, int at, quint32 value, int size)
{
    // Low byte first: value 0x1234 with size 2 writes 0x34, then 0x12.
    for (int i = 0; i < size; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// RFC 4648 Base32 without padding; the last character carries the remaining bits.
QString base32(const QByteArray& bytes)
{
    QString out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        // Only the low `bits` bits (fewer than 13) are ever read, so older bits shifted out of
        // `buffer` do not matter.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(Alphabet[(buffer >> (bits - 5)) & 0x1F]);
            bits -= 5;
        }
    }
    // A 24-byte record gives 192 bits: 38 full characters plus 2 leftover bits padded with zeros,
    // 39 characters in all.
    if (bits > 0)
        out += QLatin1Char(Alphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

// Bytes 0-15 identify the installation, the fresh UUID's parts make each id unique.
QByteArray clientIdRecord(const QUuid& installation, const QUuid& fresh)
{
    QByteArray record(ClientIdBytes, '\0');
    // Layout: the installation's data1 to data3 in bytes 0-7, data4 of both UUIDs XORed in bytes
    // 8-15, then the fresh UUID's data3, data2 and data1 in bytes 16-23.
    putLittleEndian(record, 0, installation.data1, 4);
    putLittleEndian(record, 4, installation.data2, 2);
    putLittleEndian(record, 6, installation.data3, 2);
    for (int i = 0; i < 8; ++i)
        record[8 + i] = static_cast<char>(installation.data4[i] ^ fresh.data4[i]);
    putLittleEndian(record, 16, fresh.data3, 2);
    putLittleEndian(record, 18, fresh.data2, 2);
    putLittleEndian(record, 20, fresh.data1, 4);
    return record;
}

}

QString needUpdateKey() { return QStringLiteral("needUpdate"); }
QString updateServerKey() { return QStringLiteral("UpdateServer"); }
QString updatePublicKeyKey() { return QStringLiteral("UpdatePublicKey"); }

QString getUpdateChannel()
{
    return openSettings()->value(QStringLiteral("UpdateChannel")).toString();
}

QString getUpdateServer()
{
    return openSettings()->value(updateServerKey()).toString().trimmed();
}

QByteArray getUpdatePublicKey()
{
    return openSettings()->value(updatePublicKeyKey()).toString().toUtf8();
}

QString getClientId()
{
    const auto settings = openSettings();
    const QString cidKey = QStringLiteral("Cid");
    if (settings->contains(cidKey))
        return settings->value(cidKey).toString();

    const QString uuidKey = QStringLiteral("Uuid");
    QUuid installation = parseUuid(settings->value(uuidKey).toString());
    // A missing or unreadable Uuid is replaced and stored, so the installation part stays the same
    // in later ids.
    if (installation.isNull()) {
        installation = QUuid::createUuid();
        settings->setValue(uuidKey, installation.toString(QUuid::WithoutBraces));
    }
    const QString cid = base32(clientIdRecord(installation, QUuid::createUuid()));
    settings->setValue(cidKey, cid);
    return cid;
}

void setNeedUpdate()
{
    openSettings()->setValue(needUpdateKey(), true);
}

void removeNeedUpdate()
{
    const auto settings = openSettings();
    if (settings->contains(needUpdateKey()))
        settings->remove(needUpdateKey());
}

}
