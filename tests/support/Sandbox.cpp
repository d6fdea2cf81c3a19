/*
 * Creates a unique folder under the system temp directory with mkdtemp, which fills in the XXXXXX
 * of a writable buffer, and resolves every file path below that folder.
 */
#include "Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

Sandbox::Sandbox()
{
    std::string tmpl = (fs::temp_directory_path() / "quarn-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    // Owner permissions come back first so remove_all can enter folders a test made inaccessible;
    // the error_code keeps the destructor from throwing.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

std::string Sandbox::writeFile(const std::string& relative, const std::string& content) const
{
    const fs::path p = fs::path(m_path) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
}

std::string Sandbox::readFile(const std::string& relative) const
{
    std::ifstream in(fs::path(m_path) / relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
