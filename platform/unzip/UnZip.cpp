/*
 * Reads a ZIP archive's central directory into a list of entries and extracts them all under a
 * folder, handling stored and deflated entries without Zip64 or encryption. openArchive finds the
 * end-of-central-directory record, reads each central header into an Entry, and closes the archive
 * on any error. extractAll checks every name and refuses symlinks before extractEntry writes
 * anything; copyData then reads each local header to find the data, copies or inflates it, and
 * checks size and CRC.
 */
#include "unzip/UnZip.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <zlib.h>

namespace {

// Record signatures and fixed sizes of the ZIP format (APPNOTE 4.3).
constexpr quint32 EndOfCentralDirSignature = 0x06054b50;
constexpr quint32 CentralHeaderSignature = 0x02014b50;
constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr int EndOfCentralDirSize = 22;
constexpr int CentralHeaderSize = 46;
constexpr int LocalHeaderSize = 30;
constexpr int MaxCommentSize = 0xFFFF;
constexpr quint16 MethodStored = 0;
constexpr quint16 MethodDeflated = 8;
constexpr quint16 FlagEncrypted = 0x0001;
constexpr quint16 FlagUtf8Name = 0x0800;
constexpr quint8 HostUnix = 3;
constexpr quint32 Zip64Marker = 0xFFFFFFFF;
constexpr qint64 ChunkSize = 64 * 1024;

// Callers must keep at and at + 1 inside b; le32 reads four bytes the same way.
quint16 le16(const QByteArray& b, int at)
{
    return static_cast<quint16>(static_cast<quint8>(b[at]) | (static_cast<quint8>(b[at + 1]) << 8));
}

quint32 le32(const QByteArray& b, int at)
{
    return static_cast<quint32>(le16(b, at)) | (static_cast<quint32>(le16(b, at + 2)) << 16);
}

// Where an entry lands under `root`, or empty when its name would leave it.
QString safeTarget(const QString& root, const QString& name)
{
    // Empty names, absolute names and names holding a NUL character are refused.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return QString();
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Any ".." part is refused outright, even one that cleanPath would resolve inside the root.
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")))
        return QString();
    const QString cleanRoot = QDir::cleanPath(root);
    const QString target = QDir::cleanPath(cleanRoot + QLatin1Char('/') + name);
    // Also refuses a name that resolves to the root itself: "." gives a target equal to cleanRoot,
    // which lacks the trailing '/'.
    if (!target.startsWith(cleanRoot + QLatin1Char('/')))
        return QString();
    return target;
}

}

UnZip::ErrorCode UnZip::openArchive(const QString& path)
{
    // Reopening drops the previous entries first, so a failed open leaves no stale list.
    closeArchive();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly))
        return OpenFailed;
    const ErrorCode result = readCentralDirectory();
    if (result != Ok)
        closeArchive();
    return result;
}

void UnZip::closeArchive()
{
    m_file.close();
    m_entries.clear();
}

QStringList UnZip::fileList() const
{
    QStringList names;
    for (const Entry& entry : m_entries)
        names << entry.name;
    return names;
}

UnZip::ErrorCode UnZip::readCentralDirectory()
{
    const qint64 size = m_file.size();
    if (size < EndOfCentralDirSize)
        return InvalidArchive;
    // The record lies within the last 22 bytes plus a comment of up to 65535 bytes; for a 100-byte
    // file the read starts at 0 and the backward scan at offset 78.
    const qint64 tailStart = qMax<qint64>(0, size - EndOfCentralDirSize - MaxCommentSize);
    if (!m_file.seek(tailStart))
        return InvalidArchive;
    const QByteArray tail = m_file.read(size - tailStart);
    int at = tail.size() - EndOfCentralDirSize;
    while (at >= 0 && le32(tail, at) != EndOfCentralDirSignature)
        --at;
    if (at < 0)
        return InvalidArchive;
    const quint16 count = le16(tail, at + 10);
    const quint32 dirSize = le32(tail, at + 12);
    const quint32 dirOffset = le32(tail, at + 16);
    // A count of 0xFFFF and an offset of 0xFFFFFFFF are Zip64 markers and are refused, as is a
    // directory that would run past the file's end.
    if (count == 0xFFFF || dirOffset == Zip64Marker || qint64(dirOffset) + dirSize > size)
        return UnsupportedEntry;
    if (!m_file.seek(dirOffset))
        return InvalidArchive;
    const QByteArray dir = m_file.read(dirSize);
    if (dir.size() != static_cast<int>(dirSize))
        return InvalidArchive;

    int pos = 0;
    for (quint16 i = 0; i < count; ++i) {
        if (pos + CentralHeaderSize > dir.size() || le32(dir, pos) != CentralHeaderSignature)
            return InvalidArchive;
        Entry entry;
        // Byte 5 is the host system; only Unix hosts give a mode, taken from the high half of the
        // external attributes at offset 38.
        const quint8 host = static_cast<quint8>(dir[pos + 5]);
        entry.flags = le16(dir, pos + 8);
        entry.method = le16(dir, pos + 10);
        entry.crc = le32(dir, pos + 16);
        entry.compressedSize = le32(dir, pos + 20);
        entry.size = le32(dir, pos + 24);
        const int nameSize = le16(dir, pos + 28);
        const int extraSize = le16(dir, pos + 30);
        const int commentSize = le16(dir, pos + 32);
        if (host == HostUnix)
            entry.unixMode = le32(dir, pos + 38) >> 16;
        entry.localHeaderOffset = le32(dir, pos + 42);
        // The name must fit; extra and comment lengths are only skipped, and the next header's
        // bounds check catches a jump past the end.
        if (pos + CentralHeaderSize + nameSize > dir.size())
            return InvalidArchive;
        const QByteArray rawName = dir.mid(pos + CentralHeaderSize, nameSize);
        entry.name = (entry.flags & FlagUtf8Name) ? QString::fromUtf8(rawName) : QString::fromLatin1(rawName);
        m_entries.push_back(entry);
        pos += CentralHeaderSize + nameSize + extraSize + commentSize;
    }
    return Ok;
}

UnZip::ErrorCode UnZip::extractAll(const QString& dir, int options)
{
    if (!m_file.isOpen())
        return NoOpenArchive;
    // Only exactly ExtractPaths is accepted; any other value is refused before anything is
    // written.
    if (options != ExtractPaths)
        return UnsupportedEntry;
    // Every name is checked before the first byte is written: a refused archive leaves
    // nothing behind.
    QStringList targets;
    for (const Entry& entry : m_entries) {
        const QString target = safeTarget(dir, entry.name);
        if (target.isEmpty())
            return UnsafeEntryName;
        // Refusing symlinks keeps later entries from being written through a link.
        if ((entry.unixMode & S_IFMT) == S_IFLNK)
            return UnsupportedEntry;
        targets << target;
    }
    // An error stops at that entry; files written for earlier entries stay.
    for (int i = 0; i < m_entries.size(); ++i) {
        const ErrorCode result = extractEntry(m_entries[i], targets[i]);
        if (result != Ok)
            return result;
    }
    return Ok;
}

UnZip::ErrorCode UnZip::extractEntry(const Entry& entry, const QString& target)
{
    // A trailing '/' marks a folder entry, which is only created: no data is read and no mode
    // applied.
    if (entry.name.endsWith(QLatin1Char('/')))
        return QDir().mkpath(target) ? Ok : WriteFailed;
    // A size or offset of 0xFFFFFFFF means the real value sits in a Zip64 extra field, which is
    // not read.
    if ((entry.flags & FlagEncrypted) || entry.compressedSize == Zip64Marker || entry.size == Zip64Marker
        || entry.localHeaderOffset == Zip64Marker)
        return UnsupportedEntry;
    if (entry.method != MethodStored && entry.method != MethodDeflated)
        return UnsupportedEntry;
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return WriteFailed;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return WriteFailed;
    const ErrorCode result = copyData(entry, out);
    out.close();
    if (result != Ok) {
        // Removing the partial file leaves no truncated or unverified output.
        out.remove();
        return result;
    }
    // Keep the executable bits (the program itself is one of the files), never set-id bits.
    const mode_t mode = entry.unixMode & 0777 ? (entry.unixMode & 0755) | S_IRUSR | S_IWUSR : 0644;
    if (::chmod(QFile::encodeName(target).constData(), mode) != 0)
        return WriteFailed;
    return Ok;
}

UnZip::ErrorCode UnZip::copyData(const Entry& entry, QFile& out)
{
    if (!m_file.seek(entry.localHeaderOffset))
        return Corrupted;
    const QByteArray header = m_file.read(LocalHeaderSize);
    if (header.size() != LocalHeaderSize || le32(header, 0) != LocalHeaderSignature)
        return Corrupted;
    // Data starts after the local header's own name and extra fields, whose lengths at 26 and 28
    // can differ from the central header's.
    const qint64 dataStart = qint64(entry.localHeaderOffset) + LocalHeaderSize + le16(header, 26) + le16(header, 28);
    if (dataStart + entry.compressedSize > m_file.size() || !m_file.seek(dataStart))
        return Corrupted;

    uLong crc = crc32(0, nullptr, 0);
    qint64 left = entry.compressedSize;
    qint64 written = 0;
    z_stream stream = {};
    const bool deflated = entry.method == MethodDeflated;
    // Negative window bits select raw deflate with no zlib header, the form ZIP stores.
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return Corrupted;
    ErrorCode result = Ok;
    // Stored data has no end marker, so it counts as ended from the start and only the size and
    // CRC checks apply.
    bool ended = !deflated;
    QByteArray output(ChunkSize, '\0');
    while (result == Ok && left > 0) {
        QByteArray input = m_file.read(qMin(left, ChunkSize));
        // An empty read before compressedSize bytes are used means the file ended early.
        if (input.isEmpty()) {
            result = Corrupted;
            break;
        }
        left -= input.size();
        if (!deflated) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(input.constData()), static_cast<uInt>(input.size()));
            written += input.size();
            if (out.write(input) != input.size())
                result = WriteFailed;
            continue;
        }
        if (ended) {
            result = Corrupted;   // data after the end of the deflate stream
            break;
        }
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            const int rc = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR with all input used only means inflate needs the next chunk.
            if (rc == Z_BUF_ERROR && stream.avail_in == 0)
                break;   // wants the next piece of input
            if (rc != Z_OK && rc != Z_STREAM_END) {
                result = Corrupted;
                break;
            }
            const qint64 produced = output.size() - stream.avail_out;
            written += produced;
            // More than the declared size is a broken or hostile entry: stop before it fills the disk.
            if (written > entry.size) {
                result = Corrupted;
                break;
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(output.constData()), static_cast<uInt>(produced));
            if (out.write(output.constData(), produced) != produced)
                result = WriteFailed;
            // The inner loop repeats while input remains or the output buffer came back full,
            // since inflate may still hold output.
            ended = rc == Z_STREAM_END;
        } while (result == Ok && !ended && (stream.avail_in > 0 || stream.avail_out == 0));
    }
    if (deflated)
        inflateEnd(&stream);
    // Checked after inflateEnd frees the stream: an unfinished stream, a size other than declared,
    // or a CRC mismatch all count as corruption.
    if (result == Ok && (!ended || written != entry.size || crc != entry.crc))
        result = Corrupted;
    return result;
}
