// The component interfaces of the KRT framework, the tagged value and message
// codes they carry, and the host objects the framework calls: the C++ side of
// the ABI that <zelk/krt_plugin.h> gives hosts in C. The constants come from
// that header, and every layout a host relies on is asserted against its C
// records below, so the two cannot part; the slot order is checked by calling
// each slot through the C tables (tests/sdk).
//
// Everything here is called by slot position, by hosts and peers that may be
// built with another compiler (MSVC on 32-bit Windows) or written in C. So:
// slot 0 of every polymorphic class is an explicit one-slot "deleting
// destructor" taking a flags word (bit 0: free the memory afterwards), the real
// C++ destructors are protected and non-virtual, every other slot is a plain
// virtual function with no overloads, and member functions use the platform's
// default member calling convention (thiscall on 32-bit Windows, which GCC,
// Clang and MSVC all use by default; KRT_METHOD is the C spelling of it).
//
// Threads: each slot is tagged [host] (host thread, outside streaming),
// [streaming] (takes the component's lock) or [any]. Results are one-byte
// booleans unless stated. No operation lets an exception out: each answers
// with its failure value.
// Implemented by the library: Plugin and the component/port interfaces.
// Implemented by the host: PluginHost, MediaBuffer, BufferAllocator,
// PropertyNameList, and the peers' PortInterface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/string.h"
#include "zelk/krt_plugin.h"

namespace KRT {

// Bit 0 of the flags word given to slot 0.
inline constexpr unsigned kDestroyFreeMemory = KRT_DESTROY_FREE_MEMORY;

// ---------------------------------------------------------------------------
// Tagged value: 16 bytes, tag byte, 7 reserved bytes, 8-byte payload.

enum PropertyTag : uint8_t {
    TagInt32 = KRT_TAG_INT32,             // payload: a 32-bit integer in its first four bytes
    TagString = KRT_TAG_STRING,           // payload: String<char>*
    TagWideString = KRT_TAG_WIDE_STRING,  // payload: String<unsigned short>*
    TagObject = KRT_TAG_OBJECT,           // payload: a port, a BufferAllocator, AudioProperties, ...
};

struct PropertyValue {
    uint8_t tag = 0;
    uint8_t reserved[7] = {};
    uint8_t payload[8] = {};

    int32_t int32() const
    {
        int32_t v;
        std::memcpy(&v, payload, sizeof v);
        return v;
    }
    void setInt32(int32_t v)
    {
        std::memset(payload, 0, sizeof payload);
        std::memcpy(payload, &v, sizeof v);
    }
    void* pointer() const
    {
        void* p;
        std::memcpy(&p, payload, sizeof p);
        return p;
    }
    void setPointer(const void* p)
    {
        std::memset(payload, 0, sizeof payload);
        std::memcpy(payload, &p, sizeof p);
    }
};
static_assert(sizeof(PropertyValue) == 16, "PropertyValue is 16 bytes");
static_assert(offsetof(PropertyValue, payload) == 8, "payload at byte 8");

// ---------------------------------------------------------------------------
// Port message codes.

inline constexpr uint32_t NOTIFY_PREPARE = KRT_NOTIFY_PREPARE;                 // notify: negotiate the format
inline constexpr uint32_t CONTROL_CONNECT = KRT_CONTROL_CONNECT;               // control, TagObject: the peer port
inline constexpr uint32_t CONTROL_SET_ALLOCATOR = KRT_CONTROL_SET_ALLOCATOR;   // control, TagObject: a BufferAllocator
inline constexpr uint32_t CONTROL_FLUSH = KRT_CONTROL_FLUSH;                   // control, no value used
inline constexpr uint32_t REQUEST_BUFFER = KRT_REQUEST_BUFFER;                 // request: payload receives a MediaBuffer*
inline constexpr uint32_t REQUEST_PEER_HINT = KRT_REQUEST_PEER_HINT;           // request to the downstream peer
inline constexpr uint32_t OFFER_AUDIO_PROPERTIES = KRT_OFFER_AUDIO_PROPERTIES; // offer, TagObject: AudioProperties*

// ---------------------------------------------------------------------------
// Interface identifiers. The library builds one String<char> per text when it
// loads (framework/identifiers.h); hosts may build their own from these texts.

inline constexpr char kIdInterfaceComponentText[] = KRT_ID_INTERFACE_COMPONENT;
inline constexpr char kIdComponentInputText[] = KRT_ID_COMPONENT_INPUT;
inline constexpr char kIdInterfaceInputText[] = KRT_ID_INTERFACE_INPUT;
inline constexpr char kIdComponentOutputSingleText[] = KRT_ID_COMPONENT_OUTPUT_SINGLE;
inline constexpr char kIdComponentOutputMultipleText[] = KRT_ID_COMPONENT_OUTPUT_MULTIPLE;
inline constexpr char kIdComponentOutputText[] = KRT_ID_COMPONENT_OUTPUT;
inline constexpr char kIdInterfaceOutputText[] = KRT_ID_INTERFACE_OUTPUT;
inline constexpr char kIdComponentTransformText[] = KRT_ID_COMPONENT_TRANSFORM;
inline constexpr char kIdInterfaceTransformText[] = KRT_ID_INTERFACE_TRANSFORM;

// queryInterface results.
inline constexpr int32_t kInterfaceFound = KRT_INTERFACE_FOUND;
inline constexpr int32_t kInterfaceNotFound = KRT_INTERFACE_NOT_FOUND;

class Plugin;
class PortInterface;

// ---------------------------------------------------------------------------
// Host objects (implemented by the host; the library calls only the slots
// named below).

// The first argument of _getPlugin. Only slots 8 and 9 are called, both from
// Plugin::release when the count reaches 0 [any: the releasing thread];
// results are ignored. Slots 1 to 7 are the host's own.
class PluginHost {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0, never called by the library
    virtual void hostSlot1() {}
    virtual void hostSlot2() {}
    virtual void hostSlot3() {}
    virtual void hostSlot4() {}
    virtual void hostSlot5() {}
    virtual void hostSlot6() {}
    virtual void hostSlot7() {}
    // Slot 8: the plug-in is about to be destroyed; it is still intact.
    virtual void pluginDestroying(Plugin* plugin) = 0;
    // Slot 9: the plug-in's memory is freed; address is for identification only.
    virtual void pluginDestroyed(void* address) = 0;

protected:
    ~PluginHost() = default;
};

// A reference-counted host buffer. The library reads size, timestamp and
// duration of input buffers and writes them only on buffers it allocated.
// lock must return the same address on every call for one buffer.
// Fields: size, timestamp and duration at bytes 4, 44, 48 (32-bit) or 8, 48, 52 (64-bit).
class MediaBuffer {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0, never called by the library
    virtual int32_t addRef() = 0;                 // slot 1, never called by the library
    virtual int32_t release() = 0;                // slot 2: drops the holder's reference
    virtual uint8_t* lock() = 0;                  // slot 3: address of the buffer's bytes
    virtual void unlock() = 0;                    // slot 4: ends the access begun by lock

    uint32_t size = 0;           // valid bytes
    uint32_t hostReserved[9] = {}; // the host's own fields
    uint32_t timestamp = 0;      // start time, ms
    uint32_t duration = 0;       // length, ms

protected:
    MediaBuffer() = default;
    ~MediaBuffer() = default;
};

// The host's buffer factory, handed over with CONTROL_SET_ALLOCATOR.
// Only slot 3 is called, under the component's lock [streaming].
class BufferAllocator {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0, never called by the library
    virtual int32_t addRef() = 0;                 // slot 1, never called by the library
    virtual int32_t release() = 0;                // slot 2, never called by the library
    // Slot 3: a new buffer of at least size bytes holding one reference for
    // the caller, or null. The library always passes 1 and 1 after the size.
    virtual MediaBuffer* allocate(uint32_t size, uint32_t reservedA, uint32_t reservedB) = 0;

protected:
    ~BufferAllocator() = default;
};

// The caller-owned growable list filled by getPropertyNames. The pointers
// appended point at the component's constant texts, valid for its life.
class PropertyNameList {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0, never called by the library
    virtual void append(const char* name) = 0;    // slot 1

protected:
    ~PropertyNameList() = default;
};

// The attach operations read only the first word of the caller's record.
struct FormatRecord {
    int32_t formatValue; // KRT_FORMAT_*; the output ones are described in sample_format.h
};

// ---------------------------------------------------------------------------
// Interfaces implemented by the library.

class ComponentInterface {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0
    // Slot 1 [host]: the transform logs and keeps context; false for a null context.
    virtual bool create(void* context)
    {
        static_cast<void>(context);
        return true;
    }
    // Slot 2 [host]: the transform logs, flushes everything and frees its work buffers.
    virtual bool destroy() { return true; }
    // Slots 3-7: reserved extensions, answered by these defaults only.
    virtual bool extensionA(uintptr_t, uintptr_t) { return true; }
    virtual bool extensionB(uintptr_t, uintptr_t) { return true; }
    virtual bool extensionC(uintptr_t, uintptr_t) { return true; }
    virtual bool extensionD(uintptr_t, uintptr_t) { return true; }
    virtual bool extensionE(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return false; }
    // Slot 8 [host]: appends every property name in order; true.
    virtual bool getPropertyNames(PropertyNameList* list) = 0;
    // Slot 9 [host]: copies the 16-byte value (pointer payloads stay owned by
    // the component); false and value untouched when the name is unknown.
    virtual bool getProperty(const char* name, PropertyValue* value) = 0;

protected:
    ~ComponentInterface() = default;
};

// Creates and removes the component's Output port.
class InputInterface {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0
    // Slot 1 [host]: the Output port for kind 2, or null (wrong kind, already attached).
    virtual PortInterface* attachInput(int32_t kind, const FormatRecord* format, uintptr_t reserved) = 0;
    // Slot 2 [host]: deletes the port attachInput returned; false for any other pointer.
    virtual bool detachInput(PortInterface* port) = 0;

protected:
    ~InputInterface() = default;
};

// Creates and removes the component's Input port.
class OutputInterface {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0
    // Slot 1 [host]: the Input port for kind 2, or null.
    virtual PortInterface* attachOutput(int32_t kind, const FormatRecord* format, uintptr_t reserved) = 0;
    // Slot 2 [host]: deletes the port attachOutput returned; false for any other pointer.
    virtual bool detachOutput(PortInterface* port) = 0;

protected:
    ~OutputInterface() = default;
};

// InputInterface first, OutputInterface second (at one pointer's distance).
class TransformInterface : public InputInterface, public OutputInterface {
protected:
    ~TransformInterface() = default;
};

// The layout of this class is compiler-specific (virtual bases); hosts reach
// the component through the ComponentInterface and TransformInterface pointers.
class TransformComponent : public virtual ComponentInterface, public virtual TransformInterface {
protected:
    ~TransformComponent() = default;
};

// A port of a component, and the peer ports the library talks to.
class PortInterface {
public:
    virtual void destroySelf(unsigned flags) = 0; // slot 0
    // Slot 1: NOTIFY_PREPARE negotiates [streaming]; other codes: true.
    virtual bool notify(uint32_t code, uintptr_t reserved) = 0;
    // Slot 2: CONTROL_CONNECT, CONTROL_SET_ALLOCATOR [host], CONTROL_FLUSH [streaming].
    virtual bool control(uint32_t code, PropertyValue* value) = 0;
    // Slot 3: REQUEST_BUFFER on an Output port [streaming]; the buffer's
    // reference passes to the caller through the payload.
    virtual bool request(uint32_t code, PropertyValue* value) = 0;
    // Slot 4: OFFER_AUDIO_PROPERTIES to a peer; the library's ports answer false.
    virtual bool offer(uint32_t code, PropertyValue* value) = 0;

protected:
    ~PortInterface() = default;
};

// The reference-counted base of every component object: its primary interface.
// The count is atomic: hosts may add and release references from several
// threads. release at 0 tells the host, destroys the object, tells the host again.
class Plugin {
public:
    explicit Plugin(PluginHost* host) : pluginHost(host) {}
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    virtual void destroySelf(unsigned flags) = 0; // slot 0
    virtual int32_t addRef();                     // slot 1: the new count
    virtual int32_t release();                    // slot 2: the new count; at 0 the object is gone
    virtual int32_t refCount();                   // slot 3
    virtual uint32_t reservedValue();             // slot 4: always 0
    virtual PluginHost* host();                   // slot 5
    // Slot 6 [any]: out receives the interface named by id, result 0; or null
    // and 3. A null id, or one with null text, is not found.
    virtual int32_t queryInterface(const String<char>* id, void** out) = 0;

protected:
    ~Plugin() = default;

private:
    std::atomic<int32_t> references{1};
    PluginHost* pluginHost;
    uint32_t reservedWord = 0;
};

// The description of a stream's PCM offered downstream (OFFER_AUDIO_PROPERTIES).
class Properties {
public:
    virtual void destroySelf(unsigned flags) { static_cast<void>(flags); } // slot 0, member object: never freed

protected:
    Properties() = default;
    ~Properties() = default;
};

class AudioProperties : public Properties {
public:
    int32_t sampleRate = 0;    // Hz
    int32_t channels = 0;
    int32_t bitsPerSample = 0; // always 16, whatever the output sample format
    int32_t reserved = 0;
};

// The C view of every record a host reads or fills, field by field. The byte
// offsets themselves (4/44/48 on 32-bit targets, 8/48/52 on 64-bit ones for
// MediaBuffer) are asserted in the SDK header. offsetof on a polymorphic class
// is conditionally supported; every supported compiler lays these out alike.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(sizeof(PropertyValue) == sizeof(KRT_PropertyValue) &&
                  offsetof(PropertyValue, tag) == offsetof(KRT_PropertyValue, tag) &&
                  offsetof(PropertyValue, payload) == offsetof(KRT_PropertyValue, payload),
              "PropertyValue as KRT_PropertyValue");
static_assert(sizeof(MediaBuffer) == sizeof(KRT_MediaBuffer) &&
                  offsetof(MediaBuffer, size) == offsetof(KRT_MediaBuffer, size) &&
                  offsetof(MediaBuffer, hostReserved) == offsetof(KRT_MediaBuffer, hostReserved) &&
                  offsetof(MediaBuffer, timestamp) == offsetof(KRT_MediaBuffer, timestamp) &&
                  offsetof(MediaBuffer, duration) == offsetof(KRT_MediaBuffer, duration),
              "MediaBuffer as KRT_MediaBuffer");
static_assert(sizeof(AudioProperties) == sizeof(KRT_AudioProperties) &&
                  offsetof(AudioProperties, sampleRate) == offsetof(KRT_AudioProperties, sampleRate) &&
                  offsetof(AudioProperties, channels) == offsetof(KRT_AudioProperties, channels) &&
                  offsetof(AudioProperties, bitsPerSample) == offsetof(KRT_AudioProperties, bitsPerSample) &&
                  offsetof(AudioProperties, reserved) == offsetof(KRT_AudioProperties, reserved),
              "AudioProperties as KRT_AudioProperties");
static_assert(sizeof(String<char>) == sizeof(KRT_String) && offsetof(String<char>, data) == offsetof(KRT_String, data) &&
                  offsetof(String<char>, length) == offsetof(KRT_String, length) &&
                  offsetof(String<char>, allocator) == offsetof(KRT_String, allocator),
              "String<char> as KRT_String");
static_assert(sizeof(String<unsigned short>) == sizeof(KRT_WideString) &&
                  offsetof(String<unsigned short>, length) == offsetof(KRT_WideString, length),
              "String<unsigned short> as KRT_WideString");
static_assert(sizeof(FormatRecord) == sizeof(KRT_FormatRecord), "FormatRecord as KRT_FormatRecord");
// The interfaces a host holds are one table pointer each, like their C records.
static_assert(sizeof(PluginHost) == sizeof(KRT_PluginHost) && sizeof(BufferAllocator) == sizeof(KRT_BufferAllocator) &&
                  sizeof(PropertyNameList) == sizeof(KRT_PropertyNameList) &&
                  sizeof(PortInterface) == sizeof(KRT_PortInterface) &&
                  sizeof(ComponentInterface) == sizeof(KRT_ComponentInterface) &&
                  sizeof(TransformInterface) == sizeof(KRT_TransformInterface),
              "one table pointer per interface");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace KRT
