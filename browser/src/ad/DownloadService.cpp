#include "ad/DownloadService.h"

namespace {

// Set and read on the GUI thread only.
DownloadService* g_instance = nullptr;

}

DownloadService::~DownloadService() = default;

DownloadService* DownloadService::instance()
{
    return g_instance;
}

void DownloadService::setInstance(DownloadService* service)
{
    g_instance = service;
}
