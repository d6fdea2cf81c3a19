/*
 * Reads and writes whole XML files. save() renders the tree to text before anything is written and
 * hands it to writeText(), which replaces the file through a temporary ".new" file and a rename.
 * load() parses the whole file and leaves every error to the caller. The caller can keep the
 * unreadable original with keepBadCopy() before the next save overwrites it.
 */
#include "downloads/XmlFile.h"

#include <cerrno>
#include <utility>

#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"
#include "virtualfile/VirtualFileManager.h"

namespace
{
constexpr int MaxBadCopies = 10;

bool makeText(const SimpleXML& xml, std::string& text)
{
    try {
        text = xmlHeader + xml.toXML();
        return true;
    } catch (const SimpleXMLException& e) {
        LOG_ERROR(e.getError());
    }
    return false;
}

}   // namespace

bool XmlFile::writeText(const std::string& path, const std::string& text)
{
    try {
        File::ensureDirectory(path);
        const std::string newPath = path + ".new";
        File file(newPath, File::Write, File::Open | File::Create | File::Truncate);
        file.write(text.data(), text.size());
        file.flush();
        // close() is checked as well as write() and flush(), because a write error can first show
        // up at close. Only a file whose close succeeded is renamed over the old one.
        if (file.close() != 0)
            throw FileException(systemErrorText(errno), errno);
        File::renameFile(newPath, path);
        // The new name on the disk itself before whatever follows (the journal's removal,
        // a finished download's move) counts on it.
        File::flushFolderOf(path);
        return true;
    } catch (const FileException& e) {
        LOG_ERROR(e.getError() << "(" << path << ")");
    }
    return false;
}

bool XmlFile::save(const std::string& path, const SimpleXML& xml)
{
    // The whole text exists before the file is touched: a tree that cannot be written
    // leaves no trace on disk.
    std::string text;
    return makeText(xml, text) && writeText(path, text);
}

DiskWorker* XmlFile::listWorker()
{
    VirtualFileManager* files = VirtualFileManager::peekInstance();
    return files && files->getListWorker().isStarted() ? &files->getListWorker() : nullptr;
}

void XmlFile::load(const std::string& path, SimpleXML& xml)
{
    File file(path, File::Read, File::Open);
    xml.fromXML(file.readAll());
}

void XmlFile::keepBadCopy(const std::string& path)
{
    for (int n = 0; n < MaxBadCopies; ++n) {
        // Names are tried in order: path.bad, then path.bad1 up to path.bad9. With path.bad and
        // path.bad1 present, the copy goes to path.bad2. A failed copy is logged and ends the
        // search rather than trying the next name.
        const std::string copy = path + ".bad" + (n == 0 ? std::string() : std::to_string(n));
        if (File::exists(copy))
            continue;
        try {
            File::copyFile(path, copy);
            LOG_WARN("Kept the unreadable " << path << " as " << copy);
        } catch (const FileException& e) {
            LOG_ERROR(e.getError() << "(" << copy << ")");
        }
        return;
    }
    LOG_WARN("Unreadable " << path << ": " << MaxBadCopies << " copies kept already");
}
