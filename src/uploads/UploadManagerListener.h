#pragma once

class TTHValue;

// Hears when an upload ends (DownloadManager lowers the priority of a queued download
// that was just served).
class UploadManagerListener
{
public:
    virtual ~UploadManagerListener() = default;
    // An upload of the file ended; the manager always passes false as the flag.
    virtual void onUploadFinished(bool flag, const TTHValue& tth) = 0;
};
