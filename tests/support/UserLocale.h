#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "Text.h"

// Runs a test as a user of another locale (and so another code page on the NMDC wire),
// putting LC_ALL and Text's code page back afterwards.
class UserLocale
{
public:
    explicit UserLocale(const char* locale)
    {
        if (const char* value = std::getenv("LC_ALL"))
            m_saved = value;
        setenv("LC_ALL", locale, 1);
        Text::initialize();
    }
    ~UserLocale()
    {
        if (m_saved)
            setenv("LC_ALL", m_saved->c_str(), 1);
        else
            unsetenv("LC_ALL");
        Text::initialize();
    }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

private:
    std::optional<std::string> m_saved;
};
