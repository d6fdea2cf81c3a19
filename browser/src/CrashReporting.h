#pragma once

#include <string>

class CrashHandlerClient;

// The process-wide crash-report settings. A value still "unknown" means it could not be
// set, and crash reporting stays off.
struct CrashReportSettings
{
    std::wstring applicationName = L"unknown";
    std::wstring version = L"unknown";
    std::wstring crashServer = L"unknown";
    std::wstring dumpFolder = L"unknown";
    std::wstring company = L"Balvik";
    std::string applicationGuid;
    std::string prefix;

    bool isComplete() const;
};

// Fills the settings and, when they are complete, loads the crash-report client library
// and installs its handler. Quietly does nothing more when the library is absent.
void setupCrashReporting();

// The settings and the client as set up (the client is null when crash reporting is off).
const CrashReportSettings& crashReportSettings();
const CrashHandlerClient* crashHandlerClient();
