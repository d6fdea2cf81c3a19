/*
 * Saves and restores which byte ranges of a virtual file are already in its data file, as an XML
 * list named after the TTH. makeText lists the released chunks. SideFileClaim builds that text
 * when it is constructed and writes it only if told the data flush succeeded. load checks each
 * listed range against the data file's size and hands it back through addStoredChunk.
 */
#include "virtualfile/VirtualFileSerializer.h"

#include "Conversions.h"
#include "DataPaths.h"
#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"

std::string VirtualFileSerializer::getPath(const TTHValue& tth)
{
    return incompletePath + tth.toBase32() + ".xml";
}

std::string VirtualFileSerializer::makeText(const VirtualFile& file)
{
    ASSERT(file.hasDataFile());
    try {
        SimpleXML xml;
        xml.addTag("File");
        xml.addChildAttrib("tth", file.getTTH().toBase32());
        xml.stepIn();
        xml.addTag("Size", toString(file.getSize()));
        xml.addTag("Chunks");
        xml.stepIn();
        for (const auto& entry : file.getChunks()) {
            const VirtualFileChunk& chunk = *entry.second;
            // Only released chunks are listed, because a chunk still filling or held in memory has
            // bytes that are not yet in the data file.
            if (!SideFileClaim::mayClaim(chunk))
                continue;
            xml.addTag("Chunk");
            xml.addChildAttrib("offset", toString(chunk.getOffset()));
            xml.addChildAttrib("size", toString(chunk.getSize()));
        }
        xml.stepOut();
        xml.stepOut();
        return xmlHeader + xml.toXML();
    } catch (const SimpleXMLException& e) {
        LOG_ERROR(e.getError());
        // write refuses an empty text, so a list that failed to build is never written.
        return std::string();
    }
}

bool VirtualFileSerializer::write(const TTHValue& tth, const std::string& text, bool logFailure)
{
    if (text.empty())
        return false;
    const std::string path = getPath(tth);
    try {
        File::ensureDirectory(path);
        {
            // Truncate keeps a shorter list from carrying the tail of an earlier .new file.
            File out(path + ".new", File::Write, File::Open | File::Create | File::Truncate);
            out.write(text.data(), text.size());
            out.flush();
            out.close();
        }
        // rename(2) replaces the old list in one step: a crash leaves the old or the new one.
        File::renameFile(path + ".new", path);
        return true;
    } catch (const FileException& e) {
        if (logFailure)
            LOG_ERROR(e.getError() << "(" << path << ")");
        // A full disk leaves the new list cut short: nothing reads it, and it holds space.
        try {
            if (File::isRegularFile(path + ".new"))
                File::deleteFile(path + ".new");
        } catch (const FileException&) {
        }
        return false;
    }
}

void VirtualFileSerializer::load(VirtualFile& file)
{
    ASSERT(file.hasDataFile());
    const std::string path = getPath(file.getTTH());
    // Without both the list and the data file, nothing is restored.
    if (!File::exists(path) || !File::exists(file.getPath().getNativePath()))
        return;
    File* data = file.getDataFile();
    // -1 means no open data file, which also restores nothing.
    const int64_t dataSize = data ? data->getSize() : -1;
    if (dataSize == 0) {
        // The data file was deleted and made anew: what the list claims is not in it, and
        // once new chunks grow the file the old claims would read as zeros.
        LOG_WARN("Data file is empty, its side file's chunks are downloaded again '" << path << "'");
        remove(file.getTTH());
        return;
    }
    if (dataSize < 0)
        return;
    try {
        SimpleXML xml;
        {
            File in(path, File::Read, File::Open);
            xml.fromXML(in.readAll());
        }
        if (!xml.findChild("File"))
            throw SimpleXMLException("No File element in '" + path + "'");
        if (xml.getChildAttrib("tth") != file.getTTH().toBase32()) {
            LOG_ERROR("Wrong tth in file '" << path << "'");
            return;
        }
        xml.stepIn();
        // A missing Size element is accepted; only a size that differs rejects the whole list.
        if (xml.findChild("Size") && toInt64(xml.getChildData()) != static_cast<int64_t>(file.getSize())) {
            LOG_ERROR("Wrong size in file '" << path << "'");
            return;
        }
        // Finding Size moved the child cursor, so the search for Chunks starts again from the
        // first child.
        xml.resetCurrentChild();
        if (!xml.findChild("Chunks"))
            return;
        xml.stepIn();
        while (xml.findChild("Chunk")) {
            const int64_t offset = toInt64(xml.getChildAttrib("offset"));
            const int64_t size = toInt64(xml.getChildAttrib("size"));
            // Empty entries are dropped without a warning.
            if (size == 0)
                continue;
            // Bytes past the end of the data file were never written there.
            if (offset < 0 || size < 0 || size > dataSize || offset > dataSize - size
                || !file.addStoredChunk(static_cast<uint64_t>(offset), static_cast<uint64_t>(size))) {
                LOG_WARN("Skipped chunk " << offset << "+" << size << " in file '" << path << "'");
            }
        }
    } catch (const Exception& e) {
        LOG_ERROR(e.getError());
    }
}

void VirtualFileSerializer::remove(const TTHValue& tth)
{
    const std::string path = getPath(tth);
    try {
        // A list that does not exist is not an error, and a failed delete is only logged.
        if (File::exists(path))
            File::deleteFile(path);
    } catch (const FileException& e) {
        LOG_WARN(e.getError() << " '" << path << "'");
    }
}

SideFileClaim::SideFileClaim(const VirtualFile& file)
    : m_tth(file.getTTH()), m_text(VirtualFileSerializer::makeText(file))
{
}

bool SideFileClaim::afterFlush(bool flushed, bool logFailure) const
{
    // When the flush failed the list is not written, so it never claims data that may not have
    // reached the disk.
    return flushed && VirtualFileSerializer::write(m_tth, m_text, logFailure);
}

bool SideFileClaim::mayClaim(const VirtualFileChunk& chunk)
{
    return chunk.isReleased();
}
