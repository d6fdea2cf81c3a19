/*
 * Gives each libevent object type a std::unique_ptr alias whose deleter calls that type's own free
 * function. An object is therefore released once, when its handle is reset or destroyed, and an
 * empty handle calls no deleter.
 */
#pragma once

// Owning handles for libevent objects. Internal: include only from .cpp files that
// already use <event2/...>.

#include <memory>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

struct EventFree
{
    void operator()(event* e) const { event_free(e); }
};
using EventPtr = std::unique_ptr<event, EventFree>;

struct EventBaseFree
{
    void operator()(event_base* b) const { event_base_free(b); }
};
using EventBasePtr = std::unique_ptr<event_base, EventBaseFree>;

struct BufferEventFree
{
    void operator()(bufferevent* b) const { bufferevent_free(b); }
};
using BufferEventPtr = std::unique_ptr<bufferevent, BufferEventFree>;

struct EvBufferFree
{
    void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using EvBufferPtr = std::unique_ptr<evbuffer, EvBufferFree>;

struct ListenerFree
{
    void operator()(evconnlistener* l) const { evconnlistener_free(l); }
};
using ListenerPtr = std::unique_ptr<evconnlistener, ListenerFree>;
