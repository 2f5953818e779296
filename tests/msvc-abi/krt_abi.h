// The KRT plug-in interfaces as a Windows host vendor declares them for
// Microsoft's compiler: ordinary C++ classes, each opened by a plain
// `virtual ~X()` and followed by its virtual member functions in slot order.
// Compiled for the MSVC ABI, the compiler itself lays out the vtables: the
// destructor takes one slot (the deleting destructor, its flags word telling
// whether to free), members are thiscall, bool is one byte returned in AL.
// Nothing here is shared with the plug-in's own declarations on purpose.
//
// Used by msvc_host.cpp only, on one thread. The host implements PluginHost,
// MediaBuffer, BufferAllocator, PropertyNameList and its peer ports; it calls
// the rest, which the plug-in implements.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace KRT {

class Plugin;
class PortInterface;

template <typename T>
class StandardAllocator;  // the plug-in's; the host never calls it

// data (NUL-terminated, or null), length (characters before the NUL), allocator.
template <typename T>
struct String {
    const T* data;
    int32_t length;
    StandardAllocator<T>* allocator;
};

enum : uint8_t { TagInt32 = 5, TagString = 11, TagWideString = 13, TagObject = 14 };

// 16 bytes: tag, 7 reserved bytes, an 8-byte payload.
struct PropertyValue {
    uint8_t tag;
    uint8_t reserved[7];
    union {
        int32_t int32;
        void* pointer;
        uint8_t bytes[8];
    } payload;
};

enum : uint32_t {
    NOTIFY_PREPARE = 0x40000002,
    CONTROL_CONNECT = 0x3000000E,
    CONTROL_SET_ALLOCATOR = 0x3008000E,
    CONTROL_FLUSH = 0x30040000,
    REQUEST_BUFFER = 0x200C000A,
    REQUEST_PEER_HINT = 0x20130006,
    OFFER_AUDIO_PROPERTIES = 0x200B000E,
};

enum : int32_t { kInterfaceFound = 0, kInterfaceNotFound = 3 };

// The interfaces the host asks for, the kind every attach takes, the output
// format values and the property names.
inline constexpr char IdInterfaceComponent[] = "krt.interface.component";
inline constexpr char IdInterfaceTransform[] = "krt.interface.transform";
inline constexpr char IdComponentTransform[] = "krt.component.transform";
inline constexpr char IdInterfaceInput[] = "krt.interface.input";
enum : int32_t { kKindPcm = 2, kFormatPcm16 = 1, kFormatFloat32 = 3 };
inline constexpr char PropertyInputFormat[] = "InputFormat";
inline constexpr char PropertyName[] = "Name";
inline constexpr char PropertyOutputFormat[] = "OutputFormat";
inline constexpr char PropertyType[] = "Type";

// Implemented by the host.
class PluginHost {
public:
    virtual ~PluginHost() {}
    virtual void reserved1() {}
    virtual void reserved2() {}
    virtual void reserved3() {}
    virtual void reserved4() {}
    virtual void reserved5() {}
    virtual void reserved6() {}
    virtual void reserved7() {}
    virtual void pluginDestroying(Plugin* plugin) = 0;  // slot 8
    virtual void pluginDestroyed(void* address) = 0;    // slot 9
};

class MediaBuffer {
public:
    virtual ~MediaBuffer() {}
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;
    virtual uint8_t* lock() = 0;
    virtual void unlock() = 0;

    uint32_t size;            // byte 4
    uint32_t hostFields[9];   // the host's own
    uint32_t timestamp;       // byte 44, ms
    uint32_t duration;        // byte 48, ms
};

class BufferAllocator {
public:
    virtual ~BufferAllocator() {}
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;
    virtual MediaBuffer* allocate(uint32_t size, uint32_t reservedA, uint32_t reservedB) = 0;
};

class PropertyNameList {
public:
    virtual ~PropertyNameList() {}
    virtual void append(const char* name) = 0;
};

struct FormatRecord {
    int32_t formatValue;  // output: 1 = 16-bit PCM, 3 = 32-bit float
};

// Implemented by the plug-in, and by the host for its peer ports.
class PortInterface {
public:
    virtual ~PortInterface() {}
    virtual bool notify(uint32_t code, uintptr_t reserved) = 0;
    virtual bool control(uint32_t code, PropertyValue* value) = 0;
    virtual bool request(uint32_t code, PropertyValue* value) = 0;
    virtual bool offer(uint32_t code, PropertyValue* value) = 0;
};

// Implemented by the plug-in.
class Plugin {
public:
    virtual ~Plugin() {}
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;
    virtual int32_t refCount() = 0;
    virtual uint32_t reservedValue() = 0;
    virtual PluginHost* host() = 0;
    virtual int32_t queryInterface(const String<char>* id, void** out) = 0;
};

class ComponentInterface {
public:
    virtual ~ComponentInterface() {}
    virtual bool create(void* context) = 0;
    virtual bool destroy() = 0;
    virtual bool extensionA(uintptr_t a, uintptr_t b) = 0;
    virtual bool extensionB(uintptr_t a, uintptr_t b) = 0;
    virtual bool extensionC(uintptr_t a, uintptr_t b) = 0;
    virtual bool extensionD(uintptr_t a, uintptr_t b) = 0;
    virtual bool extensionE(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) = 0;
    virtual bool getPropertyNames(PropertyNameList* list) = 0;
    virtual bool getProperty(const char* name, PropertyValue* value) = 0;
};

class InputInterface {
public:
    virtual ~InputInterface() {}
    virtual PortInterface* attachInput(int32_t kind, const FormatRecord* format, uintptr_t reserved) = 0;
    virtual bool detachInput(PortInterface* port) = 0;
};

class OutputInterface {
public:
    virtual ~OutputInterface() {}
    virtual PortInterface* attachOutput(int32_t kind, const FormatRecord* format, uintptr_t reserved) = 0;
    virtual bool detachOutput(PortInterface* port) = 0;
};

class TransformInterface : public InputInterface, public OutputInterface {};

// Answered for "krt.component.transform". Only virtual bases: the compiler
// starts it with a pointer to its table of base offsets and reaches both
// bases through that table.
class TransformComponent : public virtual ComponentInterface, public virtual TransformInterface {};

class Properties {
public:
    virtual ~Properties() {}
};

class AudioProperties : public Properties {
public:
    int32_t sampleRate;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t reserved;
};

// _getPlugin, ordinal 1: caller-cleans, unmangled.
typedef int32_t(__cdecl* GetPluginFunction)(PluginHost* host, Plugin** out);

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(PropertyValue) == 16 && offsetof(PropertyValue, payload) == 8, "PropertyValue layout");
static_assert(sizeof(String<char>) == 12, "String layout");
static_assert(offsetof(MediaBuffer, size) == 4 && offsetof(MediaBuffer, timestamp) == 44 &&
                  offsetof(MediaBuffer, duration) == 48,
              "MediaBuffer layout");
static_assert(offsetof(AudioProperties, sampleRate) == 4 && sizeof(AudioProperties) == 20, "AudioProperties layout");
#pragma clang diagnostic pop

}  // namespace KRT
