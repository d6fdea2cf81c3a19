/*
 * Parses the identity's MIME description once, at construction, into a lookup from MIME type to
 * description. The browser's identity questions are then answered with references into the
 * factory's own strings, so those answers last as long as the factory does.
 */
#include "FactoryBase.h"

#include <sstream>
#include <vector>

namespace FB
{
namespace
{
const std::string unknownDescription = "Unknown Description";

// Empty pieces between separators are kept, but a trailing separator adds no empty last piece. So
// "a:b:" gives two parts and "a::c" gives three.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}
} // namespace

FactoryBase::FactoryBase(PluginIdentity identity) : m_identity(std::move(identity))
{
    // Entries split at ';', each at ':'; one with three parts maps its type to its description.
    for (const std::string& entry : split(m_identity.mimeDescription, ';')) {
        const std::vector<std::string> parts = split(entry, ':');
        if (parts.size() < 3)
            continue;
        // The first accepted entry supplies the default description. With "x/a:a:Alpha;x/b:b:Beta"
        // it is "Alpha", and a repeated type keeps its first description because emplace never
        // overwrites.
        if (m_descriptions.empty())
            m_firstDescription = parts[2];
        m_descriptions.emplace(parts[0], parts[2]);
    }
}

FactoryBase::~FactoryBase() = default;

void FactoryBase::globalPluginInitialize()
{
}

void FactoryBase::globalPluginDeinitialize()
{
}

const std::string& FactoryBase::getPluginName() const
{
    return m_identity.name;
}

const std::string& FactoryBase::getMIMEDescription() const
{
    return m_identity.mimeDescription;
}

const std::string& FactoryBase::getPluginVersion() const
{
    return m_identity.version;
}

const std::string& FactoryBase::getPluginDescription(const std::string& mimetype) const
{
    if (mimetype.empty())
        return m_descriptions.empty() ? unknownDescription : m_firstDescription;
    auto it = m_descriptions.find(mimetype);
    return it == m_descriptions.end() ? unknownDescription : it->second;
}

} // namespace FB
