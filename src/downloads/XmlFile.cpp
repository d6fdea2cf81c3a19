#include "downloads/XmlFile.h"

#include <cerrno>

#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"

bool XmlFile::save(const std::string& path, const SimpleXML& xml)
{
    try {
        // The whole text exists before the file is touched: a tree that cannot be written
        // leaves no trace on disk.
        const std::string text = xmlHeader + xml.toXML();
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
    } catch (const SimpleXMLException& e) {
        LOG_ERROR(e.getError());
    }
    return false;
}

void XmlFile::load(const std::string& path, SimpleXML& xml)
{
    File file(path, File::Read, File::Open);
    xml.fromXML(file.readAll());
}
