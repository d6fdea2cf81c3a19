#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Npapi.h"

// A browser of our own for the plug-in tests: it loads the real plug-in library with
// dlopen, hands it a browser table, keeps script objects of its own (window, location,
// console, functions, objects, arrays) and a main-thread queue that the test drains.
namespace fakebrowser
{
struct FakeObject;

// A script value as the fake page sees it.
struct Value
{
    NPVariantType type = NPVariantType_Void;
    bool boolean = false;
    double number = 0;
    std::string text;
    NPObject* object = nullptr;

    static Value of(const NPVariant& v);
    NPVariant toNP() const;   // strings and objects are copied/retained for the receiver
    bool isNumber(double n) const;
};

using Call = std::function<Value(const std::vector<Value>& args)>;

// Objects of the page. Their memory belongs to the browser until the test ends.
struct FakeObject : NPObject
{
    std::map<std::string, Value> properties;
    std::map<std::string, Call> methods;
    Call call;                           // set for functions
    std::vector<Value> items;            // set for arrays (push, length, index)
    bool isArray = false;
    size_t propertyReads = 0;            // how often the plug-in read a property
};

// One call of a page function: its arguments and whether it ran on the main thread.
struct CallRecord
{
    std::vector<Value> args;
    bool onMainThread = false;
};

class Browser
{
public:
    // Loads the library and asks for its table; the calling thread is the main thread.
    explicit Browser(const std::string& libraryPath);
    ~Browser();

    // The library's entry points.
    NP_GetMIMEDescriptionFunc getMIMEDescription = nullptr;
    NP_GetValueFunc getValue = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    void* symbol(const char* name) const;

    NPNetscapeFuncs& table() { return m_table; }
    NPPluginFuncs& plugin() { return m_plugin; }
    NPError initializePlugin();

    // A new instance of the plug-in on a page at `pageUrl`; nullptr when NPP_New fails.
    NPP newInstance(const std::vector<std::pair<std::string, std::string>>& params = {},
                    const std::string& pageUrl = "qrc:/src/index.html");
    void destroyInstance(NPP npp);
    // The instance's scriptable object, retained by the caller (the browser's own reference).
    NPObject* scriptable(NPP npp);
    bool windowlessRequested(NPP npp) const;

    // Page objects.
    FakeObject* newObject();
    // A page function that records its calls.
    FakeObject* newRecordingFunction(std::shared_ptr<std::vector<CallRecord>> calls);
    std::vector<std::string> consoleLines(NPP npp) const;

    // Script calls on a plug-in object; the exception text, if any, lands in *exception.
    bool invoke(NPP npp, NPObject* object, const std::string& method, const std::vector<Value>& args,
                Value* result = nullptr, std::string* exception = nullptr);
    bool getProperty(NPP npp, NPObject* object, const std::string& name, Value* result);
    bool setProperty(NPP npp, NPObject* object, const std::string& name, const Value& value);

    // Runs the asynchronous calls queued so far on this (the main) thread.
    size_t drain();
    // Drains until `done` holds or the deadline passes.
    bool pumpUntil(const std::function<bool()>& done, int milliseconds = 20000);
    size_t pendingCalls() const;
    void release(NPObject* object);
    NPObject* retainObject(NPObject* object);

    std::thread::id mainThread() const { return m_mainThread; }

private:
    void* m_library = nullptr;
    NPNetscapeFuncs m_table{};
    NPPluginFuncs m_plugin{};
    std::thread::id m_mainThread;
};

// The one browser of the process (the table's functions are plain C functions).
Browser& current();

} // namespace fakebrowser
