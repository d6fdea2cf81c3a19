// The browser hands these structs across the library boundary; a wrong layout fails here
// at build time instead of crashing inside the browser.
#include "Npapi.h"

#include <cstddef>

static_assert(sizeof(void*) == 8, "the layouts below are those of LP64 Linux");
static_assert(sizeof(NPString) == 16);
static_assert(sizeof(NPVariant) == 24);
static_assert(offsetof(NPVariant, value) == 8);
static_assert(sizeof(NPObject) == 16);
static_assert(sizeof(NPClass) == 104);
static_assert(sizeof(NPP_t) == 16);
// Two 16-bit fields, padding, then 55 pointers: size 448 as the browser reports it.
static_assert(sizeof(NPNetscapeFuncs) == 448);
static_assert(offsetof(NPNetscapeFuncs, geturl) == 8);
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 8 + 8 * 8);
static_assert(offsetof(NPNetscapeFuncs, getvalue) == 8 + 16 * 8);
static_assert(offsetof(NPNetscapeFuncs, getstringidentifier) == 8 + 21 * 8);
static_assert(offsetof(NPNetscapeFuncs, createobject) == 8 + 27 * 8);
static_assert(offsetof(NPNetscapeFuncs, setexception) == 8 + 39 * 8);
static_assert(offsetof(NPNetscapeFuncs, pluginthreadasynccall) == 8 + 43 * 8);
static_assert(sizeof(NPPluginFuncs) == 8 + 20 * 8);
static_assert(offsetof(NPPluginFuncs, getvalue) == 8 + 12 * 8);
