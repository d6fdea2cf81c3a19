#pragma once

class VirtualFileChunk;

// Whoever reads a virtual file through a handle (an upload, the /play stream).
class VirtualFileHandleListener
{
public:
    virtual ~VirtualFileHandleListener() = default;
    // A chunk of the file has been completed: data may now be readable that was not.
    virtual void onData(VirtualFileChunk* chunk) = 0;
};
