#pragma once

#include <QFile>
#include <QString>
#include <QVector>

// Reads a ZIP archive and unpacks it into a folder. Only stored and deflated entries of
// plain (not ZIP64, not encrypted) archives are supported. An entry whose name would land
// outside the target folder makes the whole extraction fail before anything is written.
class UnZip
{
public:
    enum ErrorCode
    {
        Ok = 0,
        OpenFailed,
        InvalidArchive,
        NoOpenArchive,
        UnsupportedEntry,
        UnsafeEntryName,
        WriteFailed,
        Corrupted,
    };
    // Entries are unpacked with their folder paths (the only mode there is).
    enum ExtractionOption { ExtractPaths = 1 };

    ErrorCode openArchive(const QString& path);
    ErrorCode extractAll(const QString& dir, int options = ExtractPaths);
    void closeArchive();

    QStringList fileList() const;

private:
    struct Entry
    {
        QString name;
        quint16 method = 0;
        quint16 flags = 0;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 size = 0;
        quint32 localHeaderOffset = 0;
        quint32 unixMode = 0;   // 0 when the archive did not record one
    };

    ErrorCode readCentralDirectory();
    ErrorCode extractEntry(const Entry& entry, const QString& target);
    ErrorCode copyData(const Entry& entry, QFile& out);

    QFile m_file;
    QVector<Entry> m_entries;
};
