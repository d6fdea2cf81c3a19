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

bool writeText(const std::string& path, const std::string& text)
{
    try {
        File::ensureDirectory(path);
        const std::string newPath = path + ".new";
        File file(newPath, File::Write, File::Open | File::Create | File::Truncate);
        file.write(text.data(), text.size());
        file.flush();
        if (file.close() != 0)
            throw FileException(systemErrorText(errno), errno);
        File::renameFile(newPath, path);
        return true;
    } catch (const FileException& e) {
        LOG_ERROR(e.getError() << "(" << path << ")");
    }
    return false;
}

DiskWorker* runningDiskWorker()
{
    VirtualFileManager* files = VirtualFileManager::peekInstance();
    return files && files->getDiskWorker().isStarted() ? &files->getDiskWorker() : nullptr;
}
}   // namespace

bool XmlFile::save(const std::string& path, const SimpleXML& xml)
{
    // The whole text exists before the file is touched: a tree that cannot be written
    // leaves no trace on disk.
    std::string text;
    return makeText(xml, text) && writeText(path, text);
}

bool XmlFile::saveInOrder(const std::string& path, const SimpleXML& xml, const std::shared_ptr<size_t>& pending)
{
    std::string text;
    if (!makeText(xml, text))
        return false;
    DiskWorker* worker = runningDiskWorker();
    if (!worker)
        return writeText(path, text);
    ++*pending;
    // The outcome holds only the counter: a list gone by then leaves nothing to tell.
    worker->submit([path, text = std::move(text)] { writeText(path, text); }, [pending] { --*pending; });
    return true;
}

bool XmlFile::savesOnDiskThread()
{
    return runningDiskWorker() != nullptr;
}

void XmlFile::afterSaves(std::function<void()> then)
{
    // Outcomes come back in the order of their jobs: this one comes after theirs.
    if (DiskWorker* worker = runningDiskWorker())
        worker->submit([] {}, std::move(then));
    else
        then();
}

void XmlFile::load(const std::string& path, SimpleXML& xml)
{
    File file(path, File::Read, File::Open);
    xml.fromXML(file.readAll());
}
