/*
 * Declares, as plain C types, the NPAPI structures, constants and entry-point signatures that pass
 * between the browser and a plug-in library. The browser calls NP_Initialize with its own function
 * table, and the plug-in fills NPPluginFuncs with its handlers. Script values then travel as
 * NPVariant and NPObject, with identifiers coming from the browser table. Every field order and
 * enum value must match what the browser was built with, because nothing is converted at the
 * boundary. Any field that is inserted or moved shifts every later slot.
 */
#pragma once

// The NPAPI plug-in interface as a browser on Linux (x86-64, LP64) sees it: plain C types
// whose layout is fixed by the ABI. Only what the plug-in and its tests use is named; the
// other table slots keep their place as untyped pointers. NpapiLayout.cpp checks the sizes.
#include <cstdint>

extern "C" {

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = unsigned char;
using NPMIMEType = char*;
using NPUTF8 = char;
using NPIdentifier = void*;

// Results of the NP_ and NPP_ calls: zero means success, and every other value makes the browser
// treat the call as failed.
constexpr NPError NPERR_NO_ERROR = 0;
constexpr NPError NPERR_GENERIC_ERROR = 1;
constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
constexpr NPError NPERR_MODULE_LOAD_FAILED_ERROR = 4;
constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;
constexpr NPError NPERR_INVALID_PARAM = 9;

// Major version byte of the browser table; the minor versions below are features.
constexpr uint16_t NP_VERSION_MAJOR = 0;
constexpr uint16_t NP_VERSION_MINOR = 27;
// Below 19 the pluginthreadasynccall slot cannot be relied on, so calls from worker threads need
// another route to the main thread.
constexpr uint16_t NPVERS_HAS_PLUGIN_THREAD_ASYNC_CALL = 19;

// The mode handed to newp: the instance sits inside a page, or it fills the whole window.
constexpr uint16_t NP_EMBED = 1;
constexpr uint16_t NP_FULL = 2;

struct NPP_t
{
    void* pdata;   // the plug-in's own data
    void* ndata;   // the browser's own data
};
using NPP = NPP_t*;

// A buffer passed from destroy to a later newp. A buf the browser will free must come from
// memalloc.
struct NPSavedData
{
    int32_t len;
    void* buf;
};

// What the plug-in answers in NP_GetValue / NPP_GetValue.
enum NPPVariable : int32_t {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    // Answering true asks the browser for an XEmbed socket window instead of a plain X window.
    NPPVpluginNeedsXEmbed = 14,
    // The plug-in answers with its script object, and it must already be retained for the browser.
    NPPVpluginScriptableNPObject = 15,
};

// What the plug-in asks the browser in NPN_GetValue.
enum NPNVariable : int32_t {
    NPNVxDisplay = 1,
    NPNVjavascriptEnabledBool = 4,
    NPNVSupportsXEmbedBool = 14,
    // The browser returns the page's window object already retained. BrowserHost::window releases
    // it once its wrapper holds it.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
};

struct NPObject;
struct NPClass;

struct NPString
{
    const NPUTF8* UTF8Characters;   // not zero-terminated
    uint32_t UTF8Length;
};

enum NPVariantType : int32_t {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

// A 4-byte type tag, 4 bytes of padding, then a 16-byte union: 24 bytes in all, with the value at
// offset 8. Only the member named by type is valid.
struct NPVariant
{
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);

// The browser reads the class's slots only as far as this version covers. With 3, it also uses
// enumerate and construct.
constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

// A uint32 padded to 8, then 12 function pointers: 8 + 96 = 104 bytes.
struct NPClass
{
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The count is changed only through retainobject and releaseobject. When it reaches zero, the
// browser calls the class's deallocate, or frees the object.
struct NPObject
{
    NPClass* _class;
    uint32_t referenceCount;
};

using NPAsyncCallback = void (*)(void* userData);

// The browser's function table, filled by the browser and handed to NP_Initialize.
struct NPNetscapeFuncs
{
    // The byte size of the table the browser filled. A slot at or past this size is absent and
    // must not be called.
    uint16_t size;
    uint16_t version;
    void* geturl;
    void* posturl;
    void* requestread;
    void* newstream;
    void* write;
    void* destroystream;
    void* status;
    const char* (*uagent)(NPP instance);
    // Anything the browser will free, such as result strings, must come from memalloc. Anything it
    // hands out for the plug-in to free, such as utf8fromidentifier's text, goes back through
    // memfree.
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* ptr);
    void* memflush;
    void* reloadplugins;
    void* getJavaEnv;
    void* getJavaPeer;
    void* geturlnotify;
    void* posturlnotify;
    NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPPVariable variable, void* value);
    void* invalidaterect;
    void* invalidateregion;
    void* forceredraw;
    // The same name always yields the same identifier, so identifiers can be compared as pointers.
    NPIdentifier (*getstringidentifier)(const NPUTF8* name);
    void (*getstringidentifiers)(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
    NPIdentifier (*getintidentifier)(int32_t intid);
    bool (*identifierisstring)(NPIdentifier identifier);
    NPUTF8* (*utf8fromidentifier)(NPIdentifier identifier);
    int32_t (*intfromidentifier)(NPIdentifier identifier);
    NPObject* (*createobject)(NPP npp, NPClass* aClass);
    NPObject* (*retainobject)(NPObject* obj);
    void (*releaseobject)(NPObject* obj);
    bool (*invoke)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                   uint32_t argCount, NPVariant* result);
    bool (*invokeDefault)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                          NPVariant* result);
    bool (*evaluate)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
    bool (*getproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
    bool (*setproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
    bool (*removeproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    bool (*hasproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    bool (*hasmethod)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    // Frees a string or releases an object held in a variant, and leaves it void.
    void (*releasevariantvalue)(NPVariant* variant);
    void (*setexception)(NPObject* obj, const NPUTF8* message);
    void* pushpopupsenabledstate;
    void* poppopupsenabledstate;
    bool (*enumerate)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
    // Runs func with userData later on the browser's main thread. This is the one browser call
    // meant for other threads.
    void (*pluginthreadasynccall)(NPP instance, NPAsyncCallback func, void* userData);
    bool (*construct)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result);
    void* getvalueforurl;
    void* setvalueforurl;
    void* getauthenticationinfo;
    void* scheduletimer;
    void* unscheduletimer;
    void* popupcontextmenu;
    void* convertpoint;
    void* handleevent;
    void* unfocusinstance;
    void* urlredirectresponse;
};

struct NPWindow;
struct NPStream;
struct NPPrint;

// The plug-in's function table, filled by the plug-in in NP_Initialize.
struct NPPluginFuncs
{
    // The plug-in sets the slots it implements; the browser ignores slots it does not know.
    uint16_t size;
    uint16_t version;
    NPError (*newp)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                    char* argv[], NPSavedData* saved);
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*newstream)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
    NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
    void (*asfile)(NPP instance, NPStream* stream, const char* fname);
    int32_t (*writeready)(NPP instance, NPStream* stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    void (*print)(NPP instance, NPPrint* platformPrint);
    // On X11 the event points to an XEvent, which is delivered to windowless instances.
    int16_t (*event)(NPP instance, void* event);
    void (*urlnotify)(NPP instance, const char* url, NPReason reason, void* notifyData);
    void* javaClass;
    NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
    NPError (*setvalue)(NPP instance, NPNVariable variable, void* value);
    void* gotfocus;
    void* lostfocus;
    void* urlredirectnotify;
    void* clearsitedata;
    void* getsiteswithdata;
    void* didComposite;
};

// The library's entry points (Unix variant: NP_Initialize also fills the plug-in table).
using NP_GetMIMEDescriptionFunc = const char* (*)();
using NP_GetValueFunc = NPError (*)(void* future, NPPVariable variable, void* value);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
using NP_ShutdownFunc = NPError (*)();

} // extern "C"
