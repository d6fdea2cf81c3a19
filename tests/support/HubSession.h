#pragma once

#include <cstdint>
#include <string>

#include "Settings.h"

// Points our hub session at a test hub on 127.0.0.1:hubPort as the passive user "tester",
// with the settings file at confPath.
inline void configureTestHubSession(uint16_t hubPort, const std::string& confPath)
{
    Settings* settings = Settings::getInstance();
    settings->setConfigPath(confPath);
    settings->set(Settings::StrSetting::HubHost, "127.0.0.1");
    settings->set(Settings::IntSetting::HubPort, hubPort);
    settings->set(Settings::StrSetting::ConnectionMode, "passive");
    settings->set(Settings::StrSetting::Nick, "tester");
}
