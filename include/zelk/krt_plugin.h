/*
 * Zelk MP3 plug-in SDK: the binary interface between a host and the plug-in
 * library (libzelkmp3.so, ZelkMP3.dll), for hosts written in C11 or in C++
 * with any compiler. The library is loaded at run time and reached through
 * one export, _getPlugin; this header declares every object, record, slot
 * table and constant that crosses that boundary, and nothing else. There is
 * nothing to link: a host loads the library with dlopen or LoadLibrary.
 * doc/hosting.md walks through the whole life of a host in order;
 * <zelk/krt_logging.h> is the contract of the optional logging library.
 *
 * Objects. Every object starts with a pointer to its table of slots (the
 * KRT_...Slots records below, slot 0 first), followed by its fields. Slots
 * are called with the platform's member-function convention (KRT_METHOD,
 * <zelk/krt_abi.h>); the KRT_..._name(object, ...) helpers at the end make the
 * calls. Slot 0 of every object is a one-slot deleting destructor that takes
 * a flags word (KRT_DESTROY_FREE_MEMORY: free the memory afterwards); it is
 * one slot, not the two that a C++ virtual destructor gives with GCC or Clang.
 * A host never calls slot 0 of the library's objects, and the library never
 * calls slot 0 of the host's.
 *
 *   implemented by the library: KRT_Plugin (what _getPlugin returns),
 *     KRT_ComponentInterface, KRT_TransformInterface (an InputInterface and an
 *     OutputInterface side by side), the component's two KRT_PortInterface
 *     ports (made by attach, removed by detach);
 *   implemented by the host: KRT_PluginHost, KRT_MediaBuffer,
 *     KRT_BufferAllocator, KRT_PropertyNameList and the KRT_PortInterface of
 *     the upstream and downstream peers. The library calls only the slots
 *     documented as called; the others may be null.
 *
 * Threads: each slot is tagged (doc/threading.md has the table):
 *   [host]      takes no lock: the host must not run it while any other call
 *               on the same component runs;
 *   [streaming] takes the component's recursive lock and keeps it while the
 *               component calls the peers, the allocator and the buffers, so
 *               those calls come on the thread that made the streaming call;
 *   [any]       any thread at any time.
 * The library starts no threads.
 *
 * Results: booleans are one byte, 1 or 0 (a host's slots must answer exactly
 * 1 or 0, as C++ reads them as bool). Failures are answered, never thrown:
 * 0, null, or the count or code each slot lists. Every pointer the library
 * hands out stays valid as long as stated at its slot; a pointer the host
 * hands in must stay valid as long as stated there.
 */
#ifndef ZELK_KRT_PLUGIN_H
#define ZELK_KRT_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "zelk/krt_abi.h"

#ifdef __cplusplus
extern "C" {
#endif
KRT_ABI_BEGIN_

/* ------------------------------------------------------------------------
 * The library and its export. */

#if defined(_WIN32)
#  define ZELKMP3_PLUGIN_FILE_NAME "ZelkMP3.dll"
#elif defined(__APPLE__)
#  define ZELKMP3_PLUGIN_FILE_NAME "libzelkmp3.dylib"
#else
#  define ZELKMP3_PLUGIN_FILE_NAME "libzelkmp3.so"
#endif

/* The export's name, exactly; on Windows also ordinal 1. */
#define KRT_GET_PLUGIN_SYMBOL "_getPlugin"

struct KRT_Plugin;
struct KRT_PluginHost;

/* _getPlugin(host, out) [host]: builds one component and stores it through out
 * as its KRT_Plugin, holding one reference that belongs to the caller; stores
 * null when it cannot be built (out of memory). Always returns 0: a host
 * tests *out, not the result. host is kept and told when the component is
 * destroyed (KRT_PluginHostSlots slots 8 and 9); it must outlive the
 * component. A null out is ignored. */
typedef int32_t(KRT_CDECL *KRT_GetPluginFn)(struct KRT_PluginHost *host, struct KRT_Plugin **out);

/* ------------------------------------------------------------------------
 * Constants. */

typedef uint8_t KRT_Bool; /* 1 or 0 */

/* Bit 0 of the flags word given to slot 0: free the memory after destroying. */
#define KRT_DESTROY_FREE_MEMORY 1u

/* Interface identifiers, asked for with KRT_Plugin_queryInterface. Only the
 * three marked are answered; the others name interfaces of the framework
 * that this component does not hand out. */
#define KRT_ID_INTERFACE_COMPONENT "krt.interface.component"           /* answered: KRT_ComponentInterface */
#define KRT_ID_COMPONENT_INPUT "krt.component.input"
#define KRT_ID_INTERFACE_INPUT "krt.interface.input"                   /* reach it through the transform */
#define KRT_ID_COMPONENT_OUTPUT_SINGLE "krt.component.output.single"
#define KRT_ID_COMPONENT_OUTPUT_MULTIPLE "krt.component.output.multiple"
#define KRT_ID_COMPONENT_OUTPUT "krt.component.output"
#define KRT_ID_INTERFACE_OUTPUT "krt.interface.output"                 /* reach it through the transform */
#define KRT_ID_COMPONENT_TRANSFORM "krt.component.transform"           /* answered: KRT_TransformComponent */
#define KRT_ID_INTERFACE_TRANSFORM "krt.interface.transform"           /* answered: KRT_TransformInterface */

/* queryInterface results; no other value is returned. */
#define KRT_INTERFACE_FOUND 0
#define KRT_INTERFACE_NOT_FOUND 3

/* Tags of KRT_PropertyValue. Receivers compare only the tag byte. */
#define KRT_TAG_INT32 5        /* payload: a 32-bit integer in its first four bytes */
#define KRT_TAG_STRING 11      /* payload: const KRT_String * */
#define KRT_TAG_WIDE_STRING 13 /* payload: const KRT_WideString * */
#define KRT_TAG_OBJECT 14      /* payload: a port, a KRT_BufferAllocator, a KRT_MediaBuffer, KRT_AudioProperties */

/* Port message codes. */
#define KRT_NOTIFY_PREPARE 0x40000002u          /* notify: negotiate the format */
#define KRT_CONTROL_CONNECT 0x3000000Eu         /* control, KRT_TAG_OBJECT: the peer's port */
#define KRT_CONTROL_SET_ALLOCATOR 0x3008000Eu   /* control to the Input port, KRT_TAG_OBJECT: a KRT_BufferAllocator */
#define KRT_CONTROL_FLUSH 0x30040000u           /* control, value not read: drop everything queued */
#define KRT_REQUEST_BUFFER 0x200C000Au          /* request: the answer carries a KRT_MediaBuffer */
#define KRT_REQUEST_PEER_HINT 0x20130006u       /* request the component sends to its downstream peer */
#define KRT_OFFER_AUDIO_PROPERTIES 0x200B000Eu  /* offer the component sends downstream, KRT_TAG_OBJECT: KRT_AudioProperties */

/* The kind every attach takes; other kinds are refused. */
#define KRT_PORT_KIND 2

/* Format values: the first word of a KRT_FormatRecord, and the KRT_TAG_INT32
 * value of the "InputFormat" and "OutputFormat" properties. */
#define KRT_FORMAT_NONE (-1)   /* property only: no port of that direction attached */
#define KRT_FORMAT_PCM16 1     /* output: interleaved signed 16-bit PCM, host byte order (0 means the same) */
#define KRT_FORMAT_FLOAT32 3   /* output: interleaved 32-bit IEEE float PCM, (s + 0.5) / 32767.5 */
/* Any other output value gives 16-bit PCM without the fade-in. The input
 * format value is stored and reported, nothing else reads it. */

/* Property names, listed by getPropertyNames in this order. */
#define KRT_PROPERTY_INPUT_FORMAT "InputFormat"   /* KRT_TAG_INT32 */
#define KRT_PROPERTY_NAME "Name"                  /* KRT_TAG_WIDE_STRING: "Zelk MP3 Audio Decoder" */
#define KRT_PROPERTY_OUTPUT_FORMAT "OutputFormat" /* KRT_TAG_INT32 */
#define KRT_PROPERTY_TYPE "Type"                  /* KRT_TAG_STRING: "Audio|Decoder|MP3" */

/* ------------------------------------------------------------------------
 * Records. */

/* The tagged value every message, property and answer travels in: 16 bytes,
 * byte-aligned; read and write the payload with the helpers below. */
typedef struct KRT_PropertyValue {
    uint8_t tag;         /* KRT_TAG_... */
    uint8_t reserved[7]; /* not interpreted */
    uint8_t payload[8];  /* a 32-bit integer in bytes 0-3, or a pointer */
} KRT_PropertyValue;

struct KRT_StandardAllocator; /* the library's allocator of a string's text; never call it */

/* The framework's string of char. A host builds its own for queryInterface:
 * data NUL-terminated (compared up to the terminator), length the number of
 * characters before it, allocator null. Strings the library hands out (the
 * "Type" property) stay owned by the component: read them in place, never
 * free or change them; they live as long as the component. */
typedef struct KRT_String {
    char *data; /* null counts as the empty text */
    int32_t length;
    struct KRT_StandardAllocator *allocator;
} KRT_String;

/* The same with 16-bit characters (UTF-16 code units): the "Name" property. */
typedef struct KRT_WideString {
    unsigned short *data;
    int32_t length;
    struct KRT_StandardAllocator *allocator;
} KRT_WideString;

/* The record an attach takes. Only the first word is read, but the component
 * keeps the pointer while the port is attached: it must live that long. */
typedef struct KRT_FormatRecord {
    int32_t formatValue; /* KRT_FORMAT_... */
} KRT_FormatRecord;

struct KRT_AudioProperties;

/* The PCM description the component offers downstream. It is a member of the
 * component: valid during the offer; copy what you need. Its slot 0 does
 * nothing (it is never freed on its own). */
typedef struct KRT_PropertiesSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_AudioProperties, self), unsigned int flags); /* slot 0 */
} KRT_PropertiesSlots;

typedef struct KRT_AudioProperties {
    const KRT_PropertiesSlots *slots;
    int32_t sampleRate;    /* Hz */
    int32_t channels;      /* 1 or 2, interleaved */
    int32_t bitsPerSample; /* always 16, also for float output */
    int32_t reserved;      /* 0 */
} KRT_AudioProperties;

/* ------------------------------------------------------------------------
 * Objects the host implements. */

struct KRT_MediaBuffer;
struct KRT_PortInterface;
struct KRT_PropertyNameList;
struct KRT_BufferAllocator;

/* The first argument of _getPlugin. The library calls slots 8 and 9 only,
 * from the last KRT_Plugin_release, on the thread that makes it; results are
 * not read. Slots 0 to 7 are the host's own. */
typedef struct KRT_PluginHostSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_PluginHost, self), unsigned int flags); /* slot 0: not called */
    void(KRT_METHOD *hostSlot1)(KRT_SELF(struct KRT_PluginHost, self)); /* slots 1-7: not called */
    void(KRT_METHOD *hostSlot2)(KRT_SELF(struct KRT_PluginHost, self));
    void(KRT_METHOD *hostSlot3)(KRT_SELF(struct KRT_PluginHost, self));
    void(KRT_METHOD *hostSlot4)(KRT_SELF(struct KRT_PluginHost, self));
    void(KRT_METHOD *hostSlot5)(KRT_SELF(struct KRT_PluginHost, self));
    void(KRT_METHOD *hostSlot6)(KRT_SELF(struct KRT_PluginHost, self));
    void(KRT_METHOD *hostSlot7)(KRT_SELF(struct KRT_PluginHost, self));
    /* Slot 8: the component is about to be destroyed; it is still intact but
     * must not be called again. */
    void(KRT_METHOD *pluginDestroying)(KRT_SELF(struct KRT_PluginHost, self), struct KRT_Plugin *plugin);
    /* Slot 9: its memory is freed; address is for identification only. */
    void(KRT_METHOD *pluginDestroyed)(KRT_SELF(struct KRT_PluginHost, self), void *address);
} KRT_PluginHostSlots;

typedef struct KRT_PluginHost {
    const KRT_PluginHostSlots *slots;
} KRT_PluginHost;

/* A reference-counted buffer of bytes. The component reads size, timestamp
 * and duration of the buffers it is given and writes them only on buffers
 * it allocated. The host's own fields may follow duration. */
typedef struct KRT_MediaBufferSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_MediaBuffer, self), unsigned int flags); /* slot 0: not called */
    /* Slot 1: not called by the library. */
    int32_t(KRT_METHOD *addRef)(KRT_SELF(struct KRT_MediaBuffer, self));
    /* Slot 2: drops the caller's reference; the result (the new count) is
     * not read. Called once for every buffer the component was given or
     * allocated and did not pass on [streaming, or host inside destroy]. */
    int32_t(KRT_METHOD *release)(KRT_SELF(struct KRT_MediaBuffer, self));
    /* Slot 3: the address of the buffer's bytes, the same on every call for
     * one buffer. Null: an input buffer is passed over, an output buffer's
     * frame is lost. Each lock is matched by one unlock. */
    uint8_t *(KRT_METHOD *lock)(KRT_SELF(struct KRT_MediaBuffer, self));
    /* Slot 4: ends the access begun by the matching lock. */
    void(KRT_METHOD *unlock)(KRT_SELF(struct KRT_MediaBuffer, self));
} KRT_MediaBufferSlots;

typedef struct KRT_MediaBuffer {
    const KRT_MediaBufferSlots *slots;
    uint32_t size;            /* valid bytes */
    uint32_t hostReserved[9]; /* the host's own; the library never touches them */
    uint32_t timestamp;       /* start, ms; wraps at 2^32 */
    uint32_t duration;        /* length, ms; 0 when unknown */
} KRT_MediaBuffer;

/* The host's buffer factory, given to the Input port with
 * KRT_CONTROL_SET_ALLOCATOR. The library calls slot 3 only [streaming]. */
typedef struct KRT_BufferAllocatorSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_BufferAllocator, self), unsigned int flags); /* slot 0: not called */
    int32_t(KRT_METHOD *addRef)(KRT_SELF(struct KRT_BufferAllocator, self));  /* slot 1: not called */
    int32_t(KRT_METHOD *release)(KRT_SELF(struct KRT_BufferAllocator, self)); /* slot 2: not called */
    /* Slot 3: a new buffer of at least size bytes, holding one reference for
     * the caller, or null (that frame's audio is then not delivered). Asked
     * for just before a frame is decoded, which writes its PCM straight into
     * the buffer. The library passes 1 and 1 after size. */
    struct KRT_MediaBuffer *(KRT_METHOD *allocate)(KRT_SELF(struct KRT_BufferAllocator, self), uint32_t size,
                                                   uint32_t reservedA, uint32_t reservedB);
} KRT_BufferAllocatorSlots;

typedef struct KRT_BufferAllocator {
    const KRT_BufferAllocatorSlots *slots;
} KRT_BufferAllocator;

/* The caller's growable list that getPropertyNames fills: an object with an
 * append slot, not an array or a vector. */
typedef struct KRT_PropertyNameListSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_PropertyNameList, self), unsigned int flags); /* slot 0: not called */
    /* Slot 1: one name, NUL-terminated; the text is the component's and
     * lives as long as the component. */
    void(KRT_METHOD *append)(KRT_SELF(struct KRT_PropertyNameList, self), const char *name);
} KRT_PropertyNameListSlots;

typedef struct KRT_PropertyNameList {
    const KRT_PropertyNameListSlots *slots;
} KRT_PropertyNameList;

/* A port: the component's own two, and the peers' ports the host supplies.
 * What the component sends to the peers:
 *   upstream   request(KRT_REQUEST_BUFFER, value with a null payload):
 *              answer 1 with a KRT_MediaBuffer in the payload (tag
 *              KRT_TAG_OBJECT), whose reference passes to the component;
 *              0, or a null payload, for "nothing now";
 *   downstream request(KRT_REQUEST_PEER_HINT, zeroed value): 1 stores the
 *              payload's first word (kept, not used); 0 stores nothing;
 *   downstream offer(KRT_OFFER_AUDIO_PROPERTIES, KRT_TAG_OBJECT value with a
 *              KRT_AudioProperties): 1 accepts the format, 0 refuses it.
 *              Made during negotiation, and again during a request after a
 *              flush when the stream's format has changed.
 * The value pointer is valid for the call only. */
typedef struct KRT_PortInterfaceSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_PortInterface, self), unsigned int flags); /* slot 0: never call */
    /* Slot 1: KRT_NOTIFY_PREPARE negotiates [streaming]: 1 once a format is
     * agreed (at once, lock-free, afterwards); 0 when not yet, after pulling
     * one more buffer from upstream. Other codes: 1. reserved is not read. */
    KRT_Bool(KRT_METHOD *notify)(KRT_SELF(struct KRT_PortInterface, self), uint32_t code, uintptr_t reserved);
    /* Slot 2: KRT_CONTROL_CONNECT and KRT_CONTROL_SET_ALLOCATOR [host]: 1, or
     * 0 for a null value, another tag or a null payload (the previous peer
     * stays). KRT_CONTROL_FLUSH [streaming]: 1, or 0 when the engine could
     * not restart. Other codes: 1. */
    KRT_Bool(KRT_METHOD *control)(KRT_SELF(struct KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value);
    /* Slot 3: KRT_REQUEST_BUFFER to the Output port [streaming]: 1 with the
     * next decoded buffer in the payload and the tag KRT_TAG_OBJECT, its
     * reference now the caller's; 0 when no frame is ready (one more buffer
     * was pulled from upstream), also before the format is agreed. The Input
     * port answers 0. */
    KRT_Bool(KRT_METHOD *request)(KRT_SELF(struct KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value);
    /* Slot 4: the component's ports answer 0. */
    KRT_Bool(KRT_METHOD *offer)(KRT_SELF(struct KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value);
} KRT_PortInterfaceSlots;

typedef struct KRT_PortInterface {
    const KRT_PortInterfaceSlots *slots;
} KRT_PortInterface;

/* ------------------------------------------------------------------------
 * Objects the library implements. */

/* The component's primary interface, from _getPlugin. Slots 7 and up are the
 * component's own and are not part of this interface. */
typedef struct KRT_PluginSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_Plugin, self), unsigned int flags); /* slot 0: never call */
    /* Slot 1 [any]: one more reference; the new count (atomic). */
    int32_t(KRT_METHOD *addRef)(KRT_SELF(struct KRT_Plugin, self));
    /* Slot 2 [any; the one that reaches 0: host]: drops one; the new count.
     * At 0 the host's slot 8 is called, the component is destroyed (ports
     * still attached go with it), then slot 9; the pointer and every
     * interface and port from it are gone. */
    int32_t(KRT_METHOD *release)(KRT_SELF(struct KRT_Plugin, self));
    /* Slot 3 [any]: the count. */
    int32_t(KRT_METHOD *refCount)(KRT_SELF(struct KRT_Plugin, self));
    /* Slot 4 [any]: always 0. */
    uint32_t(KRT_METHOD *reservedValue)(KRT_SELF(struct KRT_Plugin, self));
    /* Slot 5 [any]: the host given to _getPlugin. */
    struct KRT_PluginHost *(KRT_METHOD *host)(KRT_SELF(struct KRT_Plugin, self));
    /* Slot 6 [any]: *out receives the interface named by id and the result is
     * KRT_INTERFACE_FOUND, or null and KRT_INTERFACE_NOT_FOUND. No reference
     * is added: the interface lives as long as the component. A null id or
     * text is not found; a null out gives KRT_INTERFACE_NOT_FOUND. */
    int32_t(KRT_METHOD *queryInterface)(KRT_SELF(struct KRT_Plugin, self), const KRT_String *id, void **out);
} KRT_PluginSlots;

typedef struct KRT_Plugin {
    const KRT_PluginSlots *slots; /* the component's fields follow; not for the host */
} KRT_Plugin;

struct KRT_ComponentInterface;

/* KRT_ID_INTERFACE_COMPONENT. */
typedef struct KRT_ComponentInterfaceSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_ComponentInterface, self), unsigned int flags); /* slot 0: never call */
    /* Slot 1 [host]: logs "Audio Transform Creation" and keeps context; 0
     * (after logging) for a null context, and the component stays usable. */
    KRT_Bool(KRT_METHOD *create)(KRT_SELF(struct KRT_ComponentInterface, self), void *context);
    /* Slot 2 [host, takes the lock for its flush]: logs "Audio Transform
     * Destruction", releases every queued and pending buffer as
     * KRT_CONTROL_FLUSH does and frees the work buffers; 1. */
    KRT_Bool(KRT_METHOD *destroy)(KRT_SELF(struct KRT_ComponentInterface, self));
    /* Slots 3-7: reserved; they ignore their arguments and answer 1, 1, 1, 1, 0. */
    KRT_Bool(KRT_METHOD *extensionA)(KRT_SELF(struct KRT_ComponentInterface, self), uintptr_t, uintptr_t);
    KRT_Bool(KRT_METHOD *extensionB)(KRT_SELF(struct KRT_ComponentInterface, self), uintptr_t, uintptr_t);
    KRT_Bool(KRT_METHOD *extensionC)(KRT_SELF(struct KRT_ComponentInterface, self), uintptr_t, uintptr_t);
    KRT_Bool(KRT_METHOD *extensionD)(KRT_SELF(struct KRT_ComponentInterface, self), uintptr_t, uintptr_t);
    KRT_Bool(KRT_METHOD *extensionE)(KRT_SELF(struct KRT_ComponentInterface, self), uintptr_t, uintptr_t, uintptr_t,
                                     uintptr_t, uintptr_t);
    /* Slot 8 [host]: calls list's append once per property name, in the
     * order of KRT_PROPERTY_...; 1, or 0 for a null list. */
    KRT_Bool(KRT_METHOD *getPropertyNames)(KRT_SELF(struct KRT_ComponentInterface, self), KRT_PropertyNameList *list);
    /* Slot 9 [host]: copies the property's 16 bytes into *value and answers
     * 1; a pointer payload stays the component's (valid for its life). 0 and
     * *value untouched for an unknown name or a null argument. */
    KRT_Bool(KRT_METHOD *getProperty)(KRT_SELF(struct KRT_ComponentInterface, self), const char *name,
                                      KRT_PropertyValue *value);
} KRT_ComponentInterfaceSlots;

typedef struct KRT_ComponentInterface {
    const KRT_ComponentInterfaceSlots *slots;
} KRT_ComponentInterface;

struct KRT_InputInterface;
struct KRT_OutputInterface;

/* The first half of the transform: makes and removes the component's Output
 * port (the one the downstream side pulls decoded buffers from). */
typedef struct KRT_InputInterfaceSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_InputInterface, self), unsigned int flags); /* slot 0: never call */
    /* Slot 1 [host]: the Output port, owned by the component, or null for a
     * kind other than KRT_PORT_KIND, a null format or a port already
     * attached. format is kept while attached; its value is the output
     * format (KRT_FORMAT_PCM16, KRT_FORMAT_FLOAT32). */
    KRT_PortInterface *(KRT_METHOD *attachInput)(KRT_SELF(struct KRT_InputInterface, self), int32_t kind,
                                                 const KRT_FormatRecord *format, uintptr_t reserved);
    /* Slot 2 [host]: deletes that port; 0 for any other pointer. */
    KRT_Bool(KRT_METHOD *detachInput)(KRT_SELF(struct KRT_InputInterface, self), KRT_PortInterface *port);
} KRT_InputInterfaceSlots;

typedef struct KRT_InputInterface {
    const KRT_InputInterfaceSlots *slots;
} KRT_InputInterface;

/* The second half: makes and removes the component's Input port (the one the
 * upstream side feeds and the allocator is given to). */
typedef struct KRT_OutputInterfaceSlots {
    void(KRT_METHOD *destroySelf)(KRT_SELF(struct KRT_OutputInterface, self), unsigned int flags); /* slot 0: never call */
    /* Slot 1 [host]: the Input port, or null as for attachInput. format is
     * kept while attached and reported as "InputFormat"; nothing else reads it. */
    KRT_PortInterface *(KRT_METHOD *attachOutput)(KRT_SELF(struct KRT_OutputInterface, self), int32_t kind,
                                                  const KRT_FormatRecord *format, uintptr_t reserved);
    /* Slot 2 [host]: deletes that port; 0 for any other pointer. */
    KRT_Bool(KRT_METHOD *detachOutput)(KRT_SELF(struct KRT_OutputInterface, self), KRT_PortInterface *port);
} KRT_OutputInterfaceSlots;

typedef struct KRT_OutputInterface {
    const KRT_OutputInterfaceSlots *slots;
} KRT_OutputInterface;

/* KRT_ID_INTERFACE_TRANSFORM: the pointer queryInterface gives is the
 * InputInterface; the OutputInterface follows at one pointer's distance. */
typedef struct KRT_TransformInterface {
    KRT_InputInterface input;   /* byte 0 */
    KRT_OutputInterface output; /* byte sizeof(void *) */
} KRT_TransformInterface;

/* KRT_ID_COMPONENT_TRANSFORM: the component's C++ base that joins the
 * component and transform interfaces as virtual bases. Its layout belongs
 * to the compiler that built the library and it has no slots of its own, so
 * a host has no call to make through it: it exists for components built
 * with the same framework and compiler, which convert it to the other two.
 * A host may use it only as the component's identity (equal for the same
 * component). */
typedef struct KRT_TransformComponent KRT_TransformComponent;

/* ------------------------------------------------------------------------
 * Calls. One helper per slot a host calls; each passes the object as
 * KRT_THIS does. */

/* The payload is bytes (the record is byte-aligned), so these copy byte by
 * byte; they need no C library, so the header works freestanding too. */
static inline void KRT_PropertyValue_copy_(uint8_t *to, const void *from, size_t n)
{
    const uint8_t *bytes = (const uint8_t *)from;
    size_t i;
    for (i = 0; i < n; ++i) to[i] = bytes[i];
}

static inline void KRT_PropertyValue_clear(KRT_PropertyValue *value)
{
    size_t i;
    value->tag = 0;
    for (i = 0; i < sizeof value->reserved; ++i) value->reserved[i] = 0;
    for (i = 0; i < sizeof value->payload; ++i) value->payload[i] = 0;
}

static inline void KRT_PropertyValue_setObject(KRT_PropertyValue *value, const void *object)
{
    KRT_PropertyValue_clear(value);
    value->tag = KRT_TAG_OBJECT;
    KRT_PropertyValue_copy_(value->payload, &object, sizeof object);
}

static inline void *KRT_PropertyValue_pointer(const KRT_PropertyValue *value)
{
    void *pointer;
    KRT_PropertyValue_copy_((uint8_t *)&pointer, value->payload, sizeof pointer);
    return pointer;
}

static inline int32_t KRT_PropertyValue_int32(const KRT_PropertyValue *value)
{
    int32_t number;
    KRT_PropertyValue_copy_((uint8_t *)&number, value->payload, sizeof number);
    return number;
}

static inline void KRT_PropertyValue_setInt32(KRT_PropertyValue *value, int32_t number)
{
    KRT_PropertyValue_clear(value);
    value->tag = KRT_TAG_INT32;
    KRT_PropertyValue_copy_(value->payload, &number, sizeof number);
}

/* A string over constant text, for queryInterface: no allocator. */
static inline KRT_String KRT_String_of(const char *text)
{
    KRT_String string;
    int32_t n = 0;
    if (text != NULL) {
        while (text[n] != 0) ++n;
    }
    string.data = (char *)text;
    string.length = n;
    string.allocator = NULL;
    return string;
}

static inline int32_t KRT_Plugin_addRef(KRT_Plugin *p) { return p->slots->addRef(KRT_THIS(p)); }
static inline int32_t KRT_Plugin_release(KRT_Plugin *p) { return p->slots->release(KRT_THIS(p)); }
static inline int32_t KRT_Plugin_refCount(KRT_Plugin *p) { return p->slots->refCount(KRT_THIS(p)); }
static inline uint32_t KRT_Plugin_reservedValue(KRT_Plugin *p) { return p->slots->reservedValue(KRT_THIS(p)); }
static inline KRT_PluginHost *KRT_Plugin_host(KRT_Plugin *p) { return p->slots->host(KRT_THIS(p)); }
static inline int32_t KRT_Plugin_queryInterface(KRT_Plugin *p, const KRT_String *id, void **out)
{
    return p->slots->queryInterface(KRT_THIS(p), id, out);
}

static inline KRT_Bool KRT_Component_create(KRT_ComponentInterface *c, void *context)
{
    return c->slots->create(KRT_THIS(c), context);
}
static inline KRT_Bool KRT_Component_destroy(KRT_ComponentInterface *c) { return c->slots->destroy(KRT_THIS(c)); }
static inline KRT_Bool KRT_Component_getPropertyNames(KRT_ComponentInterface *c, KRT_PropertyNameList *list)
{
    return c->slots->getPropertyNames(KRT_THIS(c), list);
}
static inline KRT_Bool KRT_Component_getProperty(KRT_ComponentInterface *c, const char *name,
                                                 KRT_PropertyValue *value)
{
    return c->slots->getProperty(KRT_THIS(c), name, value);
}

/* The Output port (decoded buffers come out of it), from the InputInterface. */
static inline KRT_PortInterface *KRT_Transform_attachInput(KRT_TransformInterface *t, int32_t kind,
                                                           const KRT_FormatRecord *format)
{
    return t->input.slots->attachInput(KRT_THIS(&t->input), kind, format, 0);
}
static inline KRT_Bool KRT_Transform_detachInput(KRT_TransformInterface *t, KRT_PortInterface *port)
{
    return t->input.slots->detachInput(KRT_THIS(&t->input), port);
}
/* The Input port (compressed buffers go into it), from the OutputInterface. */
static inline KRT_PortInterface *KRT_Transform_attachOutput(KRT_TransformInterface *t, int32_t kind,
                                                            const KRT_FormatRecord *format)
{
    return t->output.slots->attachOutput(KRT_THIS(&t->output), kind, format, 0);
}
static inline KRT_Bool KRT_Transform_detachOutput(KRT_TransformInterface *t, KRT_PortInterface *port)
{
    return t->output.slots->detachOutput(KRT_THIS(&t->output), port);
}

static inline KRT_Bool KRT_Port_notify(KRT_PortInterface *p, uint32_t code)
{
    return p->slots->notify(KRT_THIS(p), code, 0);
}
static inline KRT_Bool KRT_Port_control(KRT_PortInterface *p, uint32_t code, KRT_PropertyValue *value)
{
    return p->slots->control(KRT_THIS(p), code, value);
}
static inline KRT_Bool KRT_Port_request(KRT_PortInterface *p, uint32_t code, KRT_PropertyValue *value)
{
    return p->slots->request(KRT_THIS(p), code, value);
}
static inline KRT_Bool KRT_Port_offer(KRT_PortInterface *p, uint32_t code, KRT_PropertyValue *value)
{
    return p->slots->offer(KRT_THIS(p), code, value);
}

static inline int32_t KRT_MediaBuffer_addRef(KRT_MediaBuffer *b) { return b->slots->addRef(KRT_THIS(b)); }
static inline int32_t KRT_MediaBuffer_release(KRT_MediaBuffer *b) { return b->slots->release(KRT_THIS(b)); }
static inline uint8_t *KRT_MediaBuffer_lock(KRT_MediaBuffer *b) { return b->slots->lock(KRT_THIS(b)); }
static inline void KRT_MediaBuffer_unlock(KRT_MediaBuffer *b) { b->slots->unlock(KRT_THIS(b)); }

/* ------------------------------------------------------------------------
 * The layout, checked where it is declared. */

KRT_STATIC_ASSERT(sizeof(KRT_PropertyValue) == 16, "KRT_PropertyValue is 16 bytes");
KRT_STATIC_ASSERT(offsetof(KRT_PropertyValue, payload) == 8, "the payload starts at byte 8");
KRT_STATIC_ASSERT(sizeof(KRT_FormatRecord) == 4, "a format record is one word");
KRT_STATIC_ASSERT(offsetof(KRT_TransformInterface, output) == sizeof(void *),
                  "the OutputInterface follows the InputInterface at one pointer's distance");

/* Slot numbers, as the comments above give them. */
KRT_STATIC_ASSERT(offsetof(KRT_PluginHostSlots, pluginDestroying) == KRT_SLOT_OFFSET(8), "PluginHost slot 8");
KRT_STATIC_ASSERT(offsetof(KRT_PluginHostSlots, pluginDestroyed) == KRT_SLOT_OFFSET(9), "PluginHost slot 9");
KRT_STATIC_ASSERT(offsetof(KRT_MediaBufferSlots, release) == KRT_SLOT_OFFSET(2), "MediaBuffer slot 2");
KRT_STATIC_ASSERT(offsetof(KRT_MediaBufferSlots, unlock) == KRT_SLOT_OFFSET(4), "MediaBuffer slot 4");
KRT_STATIC_ASSERT(offsetof(KRT_BufferAllocatorSlots, allocate) == KRT_SLOT_OFFSET(3), "BufferAllocator slot 3");
KRT_STATIC_ASSERT(offsetof(KRT_PropertyNameListSlots, append) == KRT_SLOT_OFFSET(1), "PropertyNameList slot 1");
KRT_STATIC_ASSERT(offsetof(KRT_PortInterfaceSlots, offer) == KRT_SLOT_OFFSET(4), "PortInterface slot 4");
KRT_STATIC_ASSERT(offsetof(KRT_PluginSlots, queryInterface) == KRT_SLOT_OFFSET(6), "Plugin slot 6");
KRT_STATIC_ASSERT(offsetof(KRT_ComponentInterfaceSlots, extensionE) == KRT_SLOT_OFFSET(7), "ComponentInterface slot 7");
KRT_STATIC_ASSERT(offsetof(KRT_ComponentInterfaceSlots, getProperty) == KRT_SLOT_OFFSET(9), "ComponentInterface slot 9");
KRT_STATIC_ASSERT(offsetof(KRT_InputInterfaceSlots, detachInput) == KRT_SLOT_OFFSET(2), "InputInterface slot 2");
KRT_STATIC_ASSERT(offsetof(KRT_OutputInterfaceSlots, detachOutput) == KRT_SLOT_OFFSET(2), "OutputInterface slot 2");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit targets (x86 Windows and Linux). */
KRT_STATIC_ASSERT(offsetof(KRT_MediaBuffer, size) == 4, "MediaBuffer size at byte 4");
KRT_STATIC_ASSERT(offsetof(KRT_MediaBuffer, timestamp) == 44, "MediaBuffer timestamp at byte 44");
KRT_STATIC_ASSERT(offsetof(KRT_MediaBuffer, duration) == 48, "MediaBuffer duration at byte 48");
KRT_STATIC_ASSERT(sizeof(KRT_MediaBuffer) == 52, "MediaBuffer is 52 bytes before the host's own fields");
KRT_STATIC_ASSERT(offsetof(KRT_AudioProperties, sampleRate) == 4, "AudioProperties sampleRate at byte 4");
KRT_STATIC_ASSERT(offsetof(KRT_AudioProperties, channels) == 8, "AudioProperties channels at byte 8");
KRT_STATIC_ASSERT(offsetof(KRT_AudioProperties, bitsPerSample) == 12, "AudioProperties bitsPerSample at byte 12");
KRT_STATIC_ASSERT(sizeof(KRT_AudioProperties) == 20, "AudioProperties is 20 bytes");
KRT_STATIC_ASSERT(offsetof(KRT_String, length) == 4 && offsetof(KRT_String, allocator) == 8 &&
                      sizeof(KRT_String) == 12,
                  "String: data, length, allocator at bytes 0, 4, 8");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 64-bit targets: the table pointer takes 8 bytes, the 32-bit fields follow. */
KRT_STATIC_ASSERT(offsetof(KRT_MediaBuffer, size) == 8, "MediaBuffer size at byte 8");
KRT_STATIC_ASSERT(offsetof(KRT_MediaBuffer, timestamp) == 48, "MediaBuffer timestamp at byte 48");
KRT_STATIC_ASSERT(offsetof(KRT_MediaBuffer, duration) == 52, "MediaBuffer duration at byte 52");
KRT_STATIC_ASSERT(sizeof(KRT_MediaBuffer) == 56, "MediaBuffer is 56 bytes before the host's own fields");
KRT_STATIC_ASSERT(offsetof(KRT_AudioProperties, sampleRate) == 8, "AudioProperties sampleRate at byte 8");
KRT_STATIC_ASSERT(offsetof(KRT_AudioProperties, channels) == 12, "AudioProperties channels at byte 12");
KRT_STATIC_ASSERT(offsetof(KRT_AudioProperties, bitsPerSample) == 16, "AudioProperties bitsPerSample at byte 16");
KRT_STATIC_ASSERT(sizeof(KRT_AudioProperties) == 24, "AudioProperties is 24 bytes");
KRT_STATIC_ASSERT(offsetof(KRT_String, length) == 8 && offsetof(KRT_String, allocator) == 16 &&
                      sizeof(KRT_String) == 24,
                  "String: data, length, allocator at bytes 0, 8, 16");
#else
#  error "zelk/krt_plugin.h: only 32-bit and 64-bit pointers are laid out"
#endif
KRT_STATIC_ASSERT(sizeof(KRT_WideString) == sizeof(KRT_String), "both strings have one layout");

KRT_ABI_END_
#ifdef __cplusplus
}
#endif

#endif
