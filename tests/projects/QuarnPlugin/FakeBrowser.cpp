/*
 * Emulates enough of an NPAPI browser to dlopen the plug-in, give it a browser function table and
 * drive it from tests. All the C callbacks share one process-wide State reached through state().
 * In it, an arena owns page objects (FakeObject), which share one NPClass whose handlers read each
 * object's method, property and array data. The same State maps each NPP to its window and
 * console, interns identifiers as heap strings, and queues calls posted from plug-in threads. A
 * Browser must exist first, because its constructor fills fakeClass and the table and registers
 * itself. Tests then call initializePlugin and newInstance, and run queued calls with drain or
 * pumpUntil.
 */
#include "FakeBrowser.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <set>
#include <stdexcept>

namespace fakebrowser
{
namespace
{
// Per-NPP data. window is what npnGetValue hands out, console collects console.log text, and
// windowless holds the plug-in's last NPPVpluginWindowBool setting.
struct InstanceState
{
    FakeObject* window = nullptr;
    std::vector<std::string> console;
    bool windowless = false;
};

// One pluginthreadasynccall request. It is kept until drain runs it or destroyInstance drops it.
struct Queued
{
    NPP npp;
    NPAsyncCallback func;
    void* data;
};

// Everything the C table functions reach. The queue and the identifiers are used from
// the plug-in's threads too; the rest only on the main thread.
struct State
{
    std::mutex mutex;
    std::deque<Queued> queue;
    // The address of each stored string is the NPIdentifier, so one name always yields the same
    // identifier and nameOf can read the name back.
    std::map<std::string, std::unique_ptr<std::string>> identifiers;
    // Owns every FakeObject until ~Browser clears it, whatever their reference counts.
    std::vector<std::unique_ptr<FakeObject>> arena;
    std::map<NPP, InstanceState> instances;
    // Message from the last npnSetException. Browser::invoke clears it before each call and
    // reports it afterwards.
    std::string exception;
    Browser* browser = nullptr;
};

// Function-local static, constructed on first use and shared by every Browser in the process.
State& state()
{
    static State s;
    return s;
}

// Filled in by the Browser constructor. isFake tells page objects apart by comparing against this
// address.
NPClass fakeClass{};

bool isFake(const NPObject* object)
{
    return object->_class == &fakeClass;
}

FakeObject* fake(NPObject* object)
{
    return static_cast<FakeObject*>(object);
}

// Identifiers come only from npnGetStringIdentifier, so each one is the address of an interned
// std::string.
std::string nameOf(NPIdentifier id)
{
    return *static_cast<std::string*>(id);
}

std::vector<Value> valuesOf(const NPVariant* args, uint32_t count)
{
    std::vector<Value> values;
    for (uint32_t i = 0; i < count; ++i)
        values.push_back(Value::of(args[i]));
    return values;
}

// Only all-digit names count: "3" gives 3, while "", "-1" and "1a" are rejected.
bool isIndex(const std::string& name, size_t* index)
{
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *index = std::stoul(name);
    return true;
}

// The class of every page object.
bool fakeHasMethod(NPObject* object, NPIdentifier name)
{
    const std::string n = nameOf(name);
    // Arrays answer push as well as their own methods.
    return fake(object)->methods.count(n) != 0 || (fake(object)->isArray && n == "push");
}

bool fakeInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    FakeObject* self = fake(object);
    const std::string n = nameOf(name);
    // The result starts as Void, so a method without a return value leaves nothing for the caller
    // to free.
    result->type = NPVariantType_Void;
    // push appends every argument in order and returns Void.
    if (self->isArray && n == "push") {
        for (const Value& v : valuesOf(args, count))
            self->items.push_back(v);
        return true;
    }
    auto it = self->methods.find(n);
    // An unknown method gives false, which npnInvoke passes on to the caller.
    if (it == self->methods.end())
        return false;
    *result = it->second(valuesOf(args, count)).toNP();
    return true;
}

bool fakeInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    FakeObject* self = fake(object);
    result->type = NPVariantType_Void;
    // Only objects given a call function, such as those from newRecordingFunction, can be called
    // as functions.
    if (!self->call)
        return false;
    *result = self->call(valuesOf(args, count)).toNP();
    return true;
}

bool fakeHasProperty(NPObject* object, NPIdentifier name)
{
    size_t index = 0;
    const std::string n = nameOf(name);
    // On arrays, "length" and every index name count as present, whatever the number of items.
    return fake(object)->properties.count(n) != 0
        || (fake(object)->isArray && (n == "length" || isIndex(n, &index)));
}

bool fakeGetProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    FakeObject* self = fake(object);
    const std::string n = nameOf(name);
    size_t index = 0;
    result->type = NPVariantType_Void;
    // Counts every read, misses included.
    ++self->propertyReads;
    // Length is the item count as an Int32, so an array after push(a, b) reports 2.
    if (self->isArray && n == "length") {
        Value length;
        length.type = NPVariantType_Int32;
        length.number = static_cast<double>(self->items.size());
        *result = length.toNP();
        return true;
    }
    if (self->isArray && isIndex(n, &index)) {
        // An index past the end leaves the result Void but still returns true.
        if (index < self->items.size())
            *result = self->items[index].toNP();
        return true;
    }
    auto it = self->properties.find(n);
    // Unknown names give Void and true, much as a page's undefined would.
    if (it != self->properties.end())
        *result = it->second.toNP();
    return true;
}

bool fakeSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    // Value::of copies string text but keeps an object pointer without retaining it.
    fake(object)->properties[nameOf(name)] = Value::of(*value);
    return true;
}

// The browser table.
void* npnMemAlloc(uint32_t size)
{
    return std::malloc(size);
}

void npnMemFree(void* p)
{
    std::free(p);
}

NPError npnGetValue(NPP npp, NPNVariable variable, void* value)
{
    auto it = state().instances.find(npp);
    // Only NPNVWindowNPObject, for a registered instance, is answered.
    if (variable != NPNVWindowNPObject || it == state().instances.end())
        return NPERR_GENERIC_ERROR;
    // The window is retained before it is handed out, matching the release the caller makes.
    it->second.window->referenceCount++;
    *static_cast<NPObject**>(value) = it->second.window;
    return NPERR_NO_ERROR;
}

NPError npnSetValue(NPP npp, NPPVariable variable, void* value)
{
    auto it = state().instances.find(npp);
    if (it != state().instances.end() && variable == NPPVpluginWindowBool)
        it->second.windowless = value == nullptr;
    return NPERR_NO_ERROR;
}

NPIdentifier npnGetStringIdentifier(const NPUTF8* name)
{
    // Plug-in threads ask for identifiers too, so the lookup is locked.
    std::lock_guard<std::mutex> lock(state().mutex);
    // operator[] inserts an empty slot for a new name. It is filled once, so later calls return
    // the same pointer.
    auto& slot = state().identifiers[name];
    if (!slot)
        slot = std::make_unique<std::string>(name);
    return slot.get();
}

bool npnIdentifierIsString(NPIdentifier)
{
    return true;
}

NPUTF8* npnUTF8FromIdentifier(NPIdentifier id)
{
    // strdup returns a malloc'd copy that the plug-in can free through npnMemFree.
    return strdup(static_cast<std::string*>(id)->c_str());
}

int32_t npnIntFromIdentifier(NPIdentifier)
{
    return 0;
}

NPObject* npnCreateObject(NPP npp, NPClass* aClass)
{
    // A class with its own allocate builds the object; otherwise a plain NPObject is made. Either
    // way it starts with one reference.
    NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass) : new NPObject();
    object->_class = aClass;
    object->referenceCount = 1;
    return object;
}

NPObject* npnRetainObject(NPObject* object)
{
    if (object)
        object->referenceCount++;
    return object;
}

void npnReleaseObject(NPObject* object)
{
    if (!object || --object->referenceCount != 0 || isFake(object))
        return;   // page objects live in the arena until the browser ends
    // Non-fake objects reaching zero are freed by their class's deallocate, or by delete if it has
    // none.
    if (object->_class->deallocate)
        object->_class->deallocate(object);
    else
        delete object;
}

bool npnInvoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    // These forwarders call through the object's class and return false when the class lacks that
    // handler.
    return object->_class->invoke && object->_class->invoke(object, name, args, count, result);
}

bool npnInvokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    return object->_class->invokeDefault && object->_class->invokeDefault(object, args, count, result);
}

bool npnGetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result)
{
    return object->_class->getProperty && object->_class->getProperty(object, name, result);
}

bool npnSetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    return object->_class->setProperty && object->_class->setProperty(object, name, value);
}

bool npnHasProperty(NPP, NPObject* object, NPIdentifier name)
{
    return object->_class->hasProperty && object->_class->hasProperty(object, name);
}

bool npnHasMethod(NPP, NPObject* object, NPIdentifier name)
{
    return object->_class->hasMethod && object->_class->hasMethod(object, name);
}

void npnReleaseVariantValue(NPVariant* v)
{
    // Strings are freed with std::free, matching toNP's malloc, and objects lose one reference.
    if (v->type == NPVariantType_String)
        std::free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    else if (v->type == NPVariantType_Object)
        npnReleaseObject(v->value.objectValue);
    // Resetting to Void makes a second release of the same variant do nothing.
    v->type = NPVariantType_Void;
}

void npnSetException(NPObject*, const NPUTF8* message)
{
    state().exception = message;
}

void npnPluginThreadAsyncCall(NPP npp, NPAsyncCallback func, void* data)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Only queues the call. Nothing runs until the test thread calls drain.
    state().queue.push_back(Queued{npp, func, data});
}

FakeObject* newFakeObject()
{
    // The object starts with one reference, and the arena owns it, so the raw pointer stays valid
    // until ~Browser.
    auto object = std::make_unique<FakeObject>();
    object->_class = &fakeClass;
    object->referenceCount = 1;
    FakeObject* raw = object.get();
    state().arena.push_back(std::move(object));
    return raw;
}

Value objectValue(NPObject* object)
{
    Value v;
    v.type = NPVariantType_Object;
    v.object = object;
    return v;
}

Value textValue(const std::string& text)
{
    Value v;
    v.type = NPVariantType_String;
    v.text = text;
    return v;
}

// The window offers location.href, console.log and the Object() and Array() constructors.
FakeObject* newWindow(NPP npp, const std::string& pageUrl)
{
    FakeObject* window = newFakeObject();
    FakeObject* location = newFakeObject();
    location->properties["href"] = textValue(pageUrl);
    FakeObject* console = newFakeObject();
    console->methods["log"] = [npp](const std::vector<Value>& args) {
        // Only the first argument's text is kept, and a non-string first argument adds an empty
        // line.
        state().instances[npp].console.push_back(args.empty() ? std::string() : args[0].text);
        return Value();
    };
    window->properties["location"] = objectValue(location);
    window->properties["console"] = objectValue(console);
    window->methods["Object"] = [](const std::vector<Value>&) { return objectValue(newFakeObject()); };
    window->methods["Array"] = [](const std::vector<Value>&) {
        FakeObject* array = newFakeObject();
        array->isArray = true;
        return objectValue(array);
    };
    return window;
}
} // namespace

// String bytes are copied by UTF8Length, and an object pointer is taken without a retain.
Value Value::of(const NPVariant& v)
{
    Value value;
    value.type = v.type;
    switch (v.type) {
    case NPVariantType_Bool:
        value.boolean = v.value.boolValue;
        break;
    case NPVariantType_Int32:
        // Both numeric kinds are held in the double number.
        value.number = v.value.intValue;
        break;
    case NPVariantType_Double:
        value.number = v.value.doubleValue;
        break;
    case NPVariantType_String:
        value.text.assign(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
        break;
    case NPVariantType_Object:
        value.object = v.value.objectValue;
        break;
    default:
        break;
    }
    return value;
}

NPVariant Value::toNP() const
{
    NPVariant v{};
    v.type = type;
    switch (type) {
    case NPVariantType_Bool:
        v.value.boolValue = boolean;
        break;
    case NPVariantType_Int32:
        // The double is truncated toward zero on the way back to Int32.
        v.value.intValue = static_cast<int32_t>(number);
        break;
    case NPVariantType_Double:
        v.value.doubleValue = number;
        break;
    case NPVariantType_String: {
        // Not zero-terminated, as browsers hand texts over.
        auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = 'X';
        v.value.stringValue.UTF8Characters = copy;
        v.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
        break;
    }
    case NPVariantType_Object:
        // The retain gives the variant its own reference, which npnReleaseVariantValue later
        // drops.
        v.value.objectValue = npnRetainObject(object);
        break;
    default:
        break;
    }
    return v;
}

bool Value::isNumber(double n) const
{
    // Int32 and Double match by value, so an Int32 2 passes isNumber(2.0).
    return (type == NPVariantType_Int32 || type == NPVariantType_Double) && number == n;
}

Browser& current()
{
    // Throws when no Browser is alive, since state().browser is set only between construction and
    // destruction.
    if (!state().browser)
        throw std::logic_error("no fake browser");
    return *state().browser;
}

Browser::Browser(const std::string& libraryPath) : m_mainThread(std::this_thread::get_id())
{
    // No allocate or deallocate is set. Page objects come from newFakeObject, not from
    // npnCreateObject.
    fakeClass.structVersion = NP_CLASS_STRUCT_VERSION;
    fakeClass.hasMethod = &fakeHasMethod;
    fakeClass.invoke = &fakeInvoke;
    fakeClass.invokeDefault = &fakeInvokeDefault;
    fakeClass.hasProperty = &fakeHasProperty;
    fakeClass.getProperty = &fakeGetProperty;
    fakeClass.setProperty = &fakeSetProperty;

    // RTLD_NOW resolves every symbol at load time, so unresolved dependencies fail here with
    // dlerror's text.
    m_library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // The four NP_ entry points are looked up once. initializePlugin later calls initialize with
    // the table filled below.
    getMIMEDescription = reinterpret_cast<NP_GetMIMEDescriptionFunc>(symbol("NP_GetMIMEDescription"));
    getValue = reinterpret_cast<NP_GetValueFunc>(symbol("NP_GetValue"));
    initialize = reinterpret_cast<NP_InitializeFunc>(symbol("NP_Initialize"));
    shutdown = reinterpret_cast<NP_ShutdownFunc>(symbol("NP_Shutdown"));

    // What QtWebKit 5.212 hands over: size 448, version 26, no timer calls.
    m_table.size = sizeof(NPNetscapeFuncs);
    m_table.version = 26;
    m_table.memalloc = &npnMemAlloc;
    m_table.memfree = &npnMemFree;
    m_table.getvalue = &npnGetValue;
    m_table.setvalue = &npnSetValue;
    m_table.getstringidentifier = &npnGetStringIdentifier;
    m_table.identifierisstring = &npnIdentifierIsString;
    m_table.utf8fromidentifier = &npnUTF8FromIdentifier;
    m_table.intfromidentifier = &npnIntFromIdentifier;
    m_table.createobject = &npnCreateObject;
    m_table.retainobject = &npnRetainObject;
    m_table.releaseobject = &npnReleaseObject;
    m_table.invoke = &npnInvoke;
    m_table.invokeDefault = &npnInvokeDefault;
    m_table.getproperty = &npnGetProperty;
    m_table.setproperty = &npnSetProperty;
    m_table.hasproperty = &npnHasProperty;
    m_table.hasmethod = &npnHasMethod;
    m_table.releasevariantvalue = &npnReleaseVariantValue;
    m_table.setexception = &npnSetException;
    m_table.pluginthreadasynccall = &npnPluginThreadAsyncCall;
    // Registers this Browser as the one that current() returns.
    state().browser = this;
}

Browser::~Browser()
{
    // The library stays loaded (it is built never to unload); only our page objects go.
    state().browser = nullptr;
    // Instances are cleared before the arena that owns their window objects.
    state().instances.clear();
    state().arena.clear();
    // The queue is cleared under the lock because plug-in threads may still be posting.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().queue.clear();
}

void* Browser::symbol(const char* name) const
{
    return dlsym(m_library, name);
}

NPError Browser::initializePlugin()
{
    // The struct is reset and its size set before the plug-in fills its function pointers.
    m_plugin = NPPluginFuncs{};
    m_plugin.size = sizeof(NPPluginFuncs);
    return initialize(&m_table, &m_plugin);
}

NPP Browser::newInstance(const std::vector<std::pair<std::string, std::string>>& params, const std::string& pageUrl)
{
    // The instance is registered before newp, so the plug-in can already fetch its window during
    // NPP_New.
    auto* npp = new NPP_t{};
    state().instances[npp].window = newWindow(npp, pageUrl);
    std::vector<char*> names;
    std::vector<char*> values;
    std::vector<std::string> storage;
    // Reserving first keeps earlier strings from moving as storage grows, so the data() pointers
    // saved in names and values stay valid.
    storage.reserve(params.size() * 2 + 2);
    for (const auto& [name, value] : params) {
        storage.push_back(name);
        names.push_back(storage.back().data());
        storage.push_back(value);
        values.push_back(storage.back().data());
    }
    // A mutable array, because newp takes a non-const char pointer.
    char mime[] = "application/x-quarn";
    const NPError error = m_plugin.newp(mime, npp, NP_EMBED, static_cast<int16_t>(names.size()), names.data(),
                                        values.data(), nullptr);
    if (error != NPERR_NO_ERROR) {
        // On failure the registration is undone and the NPP freed. The caller gets nullptr.
        state().instances.erase(npp);
        delete npp;
        return nullptr;
    }
    return npp;
}

void Browser::destroyInstance(NPP npp)
{
    // The plug-in is destroyed while its instance is still registered, so it can still reach its
    // window.
    m_plugin.destroy(npp, nullptr);
    state().instances.erase(npp);
    {
        // As QtWebKit does: calls for a destroyed instance are dropped.
        std::lock_guard<std::mutex> lock(state().mutex);
        for (auto it = state().queue.begin(); it != state().queue.end();)
            it = it->npp == npp ? state().queue.erase(it) : std::next(it);
    }
    delete npp;
}

NPObject* Browser::scriptable(NPP npp)
{
    NPObject* object = nullptr;
    // On success the caller holds the reference the plug-in returned.
    if (m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR)
        return nullptr;
    return object;
}

bool Browser::windowlessRequested(NPP npp) const
{
    auto it = state().instances.find(npp);
    return it != state().instances.end() && it->second.windowless;
}

FakeObject* Browser::newObject()
{
    return newFakeObject();
}

FakeObject* Browser::newRecordingFunction(std::shared_ptr<std::vector<CallRecord>> calls)
{
    FakeObject* function = newFakeObject();
    // Each record notes whether the call came from the thread that built the Browser.
    const std::thread::id main = m_mainThread;
    function->call = [calls, main](const std::vector<Value>& args) {
        calls->push_back(CallRecord{args, std::this_thread::get_id() == main});
        return Value();
    };
    return function;
}

std::vector<std::string> Browser::consoleLines(NPP npp) const
{
    auto it = state().instances.find(npp);
    return it == state().instances.end() ? std::vector<std::string>() : it->second.console;
}

bool Browser::invoke(NPP, NPObject* object, const std::string& method, const std::vector<Value>& args,
                     Value* result, std::string* exception)
{
    // Cleared so that an exception from an earlier call is not reported for this one.
    state().exception.clear();
    std::vector<NPVariant> npArgs;
    for (const Value& v : args)
        npArgs.push_back(v.toNP());
    NPVariant out{};
    const bool ok = npnInvoke(nullptr, object, npnGetStringIdentifier(method.c_str()), npArgs.data(),
                              static_cast<uint32_t>(npArgs.size()), &out);
    for (NPVariant& v : npArgs)
        npnReleaseVariantValue(&v);
    if (ok && result)
        *result = Value::of(out);
    // out is read and released only when the call succeeded.
    if (ok)
        npnReleaseVariantValue(&out);
    if (exception)
        *exception = state().exception;
    return ok;
}

bool Browser::getProperty(NPP, NPObject* object, const std::string& name, Value* result)
{
    NPVariant out{};
    // On failure result is left untouched.
    if (!npnGetProperty(nullptr, object, npnGetStringIdentifier(name.c_str()), &out))
        return false;
    *result = Value::of(out);
    npnReleaseVariantValue(&out);
    return true;
}

bool Browser::setProperty(NPP, NPObject* object, const std::string& name, const Value& value)
{
    NPVariant v = value.toNP();
    const bool ok = npnSetProperty(nullptr, object, npnGetStringIdentifier(name.c_str()), &v);
    npnReleaseVariantValue(&v);
    return ok;
}

size_t Browser::drain()
{
    std::deque<Queued> batch;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Swapping under the lock and running outside it lets callbacks post new calls, which wait
        // for the next drain, without deadlocking on the mutex.
        batch.swap(state().queue);
    }
    for (const Queued& call : batch)
        call.func(call.data);
    // The count of calls run. Zero tells pumpUntil to sleep.
    return batch.size();
}

bool Browser::pumpUntil(const std::function<bool()>& done, int milliseconds)
{
    // With 100 ms the loop checks done, drains, and sleeps 2 ms whenever nothing was queued. Once
    // past the deadline with done still false, it returns false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (drain() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t Browser::pendingCalls() const
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().queue.size();
}

// Thin wrappers so tests can adjust reference counts through the same paths the plug-in uses.
NPObject* Browser::retainObject(NPObject* object)
{
    return npnRetainObject(object);
}

void Browser::release(NPObject* object)
{
    npnReleaseObject(object);
}

} // namespace fakebrowser
