/*
 * Connects one plug-in instance's C++ side to the browser through the NPNetscapeFuncs table. It
 * converts script values between Variant and NPVariant, reaches the page's window and console, and
 * sends work to the main thread through a MainThreadQueue. After shutdown closes that queue,
 * isShutDown turns true and window() returns null. Every member that goes through window() then
 * does nothing. Objects that wrap NPObjects, such as JSObject, hold a shared pointer to the host,
 * which is why the host is used through shared_from_this.
 */
#include "BrowserHost.h"

#include <cstring>

#include "JSObject.h"
#include "MainThreadQueue.h"

namespace FB
{
// The queue is made per instance with the browser table and NPP, so tasks land on the same browser
// thread that created the instance.
BrowserHost::BrowserHost(const NPNetscapeFuncs* browser, NPP npp)
    : m_browser(browser), m_npp(npp), m_queue(MainThreadQueue::create(browser, npp))
{
}

BrowserHost::~BrowserHost() = default;

bool BrowserHost::isMainThread() const
{
    return m_queue->isMainThread();
}

bool BrowserHost::isShutDown() const
{
    return m_queue->isClosed();
}

bool BrowserHost::scheduleOnMainThread(std::function<void()> task)
{
    return m_queue->post(std::move(task));
}

void BrowserHost::shutdown()
{
    m_queue->close();
}

void BrowserHost::htmlLog(const std::string& text)
{
    if (!m_consoleLogging)
        return;
    // Script calls are allowed only on the main thread. A worker's text is re-sent there, and the
    // check runs again on arrival.
    if (!isMainThread()) {
        // Only a weak reference is captured, so a pending log line does not keep the host alive.
        // If the host is gone first, the line is dropped.
        scheduleOnMainThread([weak = weak_from_this(), text] {
            if (auto host = weak.lock())
                host->htmlLog(text);
        });
        return;
    }
    JSObjectPtr win = window();
    if (!win)
        return;
    Variant console = win->getProperty("console");
    if (JSObjectPtr object = console.asObject())
        object->invoke("log", {Variant(text)});
}

NPIdentifier BrowserHost::identifier(const std::string& name) const
{
    return m_browser->getstringidentifier(name.c_str());
}

std::string BrowserHost::identifierName(NPIdentifier id) const
{
    // Integer identifiers come back as decimal text, so identifier 3 gives "3".
    if (!m_browser->identifierisstring(id))
        return std::to_string(m_browser->intfromidentifier(id));
    NPUTF8* utf8 = m_browser->utf8fromidentifier(id);
    if (!utf8)
        return {};
    std::string name(utf8);
    // The browser allocated this text, so it is copied and then handed back to be freed.
    m_browser->memfree(utf8);
    return name;
}

char* BrowserHost::copyString(const std::string& text) const
{
    // One extra byte for the terminator: "abc" takes 4 bytes.
    auto* copy = static_cast<char*>(m_browser->memalloc(static_cast<uint32_t>(text.size() + 1)));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

Variant BrowserHost::toVariant(const NPVariant& value)
{
    switch (value.type) {
    case NPVariantType_Null:
        return Variant(Null{});
    case NPVariantType_Bool:
        return Variant(value.value.boolValue);
    case NPVariantType_Int32:
        return Variant(static_cast<int>(value.value.intValue));
    case NPVariantType_Double:
        return Variant(value.value.doubleValue);
    case NPVariantType_String:
        // Incoming texts are not zero-terminated.
        return Variant(std::string(value.value.stringValue.UTF8Characters,
                                   value.value.stringValue.UTF8Length));
    case NPVariantType_Object:
        // The wrapper keeps the host alive while the page's object is in use on the C++ side.
        return Variant(std::make_shared<JSObject>(shared_from_this(), value.value.objectValue));
    case NPVariantType_Void:
        break;
    }
    return Variant();
}

NPObject* BrowserHost::newScriptObject(const char* constructorName)
{
    JSObjectPtr win = window();
    if (!win)
        return nullptr;
    Variant made;
    // Calling the window's constructor function returns a fresh script object. An error or a
    // non-object result gives null.
    if (!win->invoke(constructorName, {}, &made) || !made.asObject())
        return nullptr;
    NPObject* object = made.asObject()->npObject();
    // Gives the caller a reference of its own that outlives `made`. toNPVariant passes it on to
    // the receiver.
    return m_browser->retainobject(object);
}

void BrowserHost::toNPVariant(const Variant& value, NPVariant* out)
{
    // The result starts as void, so any branch that fails (an allocation, an array or object that
    // cannot be made) leaves a void value instead of a half-filled one.
    out->type = NPVariantType_Void;
    out->value.objectValue = nullptr;
    // Null is tested first. Int is tested before double, so whole numbers stored as int keep the
    // Int32 type.
    if (value.isNull()) {
        out->type = NPVariantType_Null;
    } else if (const bool* b = value.asBool()) {
        out->type = NPVariantType_Bool;
        out->value.boolValue = *b;
    } else if (const int32_t* i = value.asInt()) {
        out->type = NPVariantType_Int32;
        out->value.intValue = *i;
    } else if (const double* d = value.asDouble()) {
        out->type = NPVariantType_Double;
        out->value.doubleValue = *d;
    } else if (const std::string* s = value.asString()) {
        char* copy = copyString(*s);
        if (!copy)
            return;
        out->type = NPVariantType_String;
        out->value.stringValue.UTF8Characters = copy;
        out->value.stringValue.UTF8Length = static_cast<uint32_t>(s->size());
    } else if (JSObjectPtr object = value.asObject()) {
        out->type = NPVariantType_Object;
        out->value.objectValue = m_browser->retainobject(object->npObject());
    } else if (const VariantList* list = value.asList()) {
        // A real script array, so the page can use its methods and length.
        NPObject* array = newScriptObject("Array");
        if (!array)
            return;
        // The stack wrapper is used only to call push. The reference from newScriptObject is the
        // one handed to `out`.
        JSObject arrayRef(shared_from_this(), array);
        for (const Variant& item : *list)
            arrayRef.invoke("push", {item});
        out->type = NPVariantType_Object;
        out->value.objectValue = array;
    } else if (const VariantMap* map = value.asMap()) {
        NPObject* made = newScriptObject("Object");
        if (!made)
            return;
        JSObject madeRef(shared_from_this(), made);
        for (const auto& [name, item] : *map)
            madeRef.setProperty(name, item);
        out->type = NPVariantType_Object;
        out->value.objectValue = made;
    }
}

void BrowserHost::setException(NPObject* object, const std::string& message) const
{
    m_browser->setexception(object, message.c_str());
}

JSObjectPtr BrowserHost::window()
{
    // After shutdown, no script object is handed out, which stops every caller that starts from
    // the window.
    if (isShutDown())
        return nullptr;
    NPObject* win = nullptr;
    if (m_browser->getvalue(m_npp, NPNVWindowNPObject, &win) != NPERR_NO_ERROR || !win)
        return nullptr;
    auto object = std::make_shared<JSObject>(shared_from_this(), win);
    m_browser->releaseobject(win);   // the browser handed it to us retained
    return object;
}

std::string BrowserHost::pageUrl()
{
    JSObjectPtr win = window();
    if (!win)
        return {};
    JSObjectPtr location = win->getProperty("location").asObject();
    if (!location)
        return {};
    // An href that is missing or not text gives an empty string.
    return location->getProperty("href").toString().value_or(std::string());
}

} // namespace FB
