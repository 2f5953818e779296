// The host's own declarations (namespace KRT, krt_abi.h) against the SDK
// header (KRT_ names, <zelk/krt_plugin.h>) in one MSVC-ABI translation unit.
// See sdk_agreement.h.
#include "sdk_agreement.h"

#include <zelk/krt_plugin.h>

#include "win32_runtime.h"

namespace {

// ---------------------------------------------------------------------------
// Records: one size, one offset for every field.

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(KRT::PropertyValue) == sizeof(KRT_PropertyValue) &&
                  offsetof(KRT::PropertyValue, tag) == offsetof(KRT_PropertyValue, tag) &&
                  offsetof(KRT::PropertyValue, reserved) == offsetof(KRT_PropertyValue, reserved) &&
                  sizeof(KRT::PropertyValue::reserved) == sizeof(KRT_PropertyValue::reserved) &&
                  offsetof(KRT::PropertyValue, payload) == offsetof(KRT_PropertyValue, payload) &&
                  sizeof(KRT::PropertyValue::payload) == sizeof(KRT_PropertyValue::payload),
              "PropertyValue");
// The offsets pin each field's place, and the equal sizes rule out an extra field or different
// padding at the end. Both are needed, since a string built by one side is read field by field by
// the other.
static_assert(sizeof(KRT::String<char>) == sizeof(KRT_String) &&
                  offsetof(KRT::String<char>, data) == offsetof(KRT_String, data) &&
                  offsetof(KRT::String<char>, length) == offsetof(KRT_String, length) &&
                  offsetof(KRT::String<char>, allocator) == offsetof(KRT_String, allocator),
              "String");
// Pointers have the same size whatever they point at, so the offsets alone would not notice a
// different character width. The last clause compares the element sizes instead. Its operand sits
// inside sizeof and is not evaluated, so the null data pointer of the temporary is not
// dereferenced.
static_assert(sizeof(KRT::String<unsigned short>) == sizeof(KRT_WideString) &&
                  offsetof(KRT::String<unsigned short>, data) == offsetof(KRT_WideString, data) &&
                  offsetof(KRT::String<unsigned short>, length) == offsetof(KRT_WideString, length) &&
                  offsetof(KRT::String<unsigned short>, allocator) == offsetof(KRT_WideString, allocator) &&
                  sizeof(*KRT::String<unsigned short>{}.data) == sizeof(*KRT_WideString{}.data),
              "the wide String");
// The block kept for the host has a different name on each side, so both its offset and its size
// are compared. A change to its length would move timestamp and duration for a plugin built
// against the SDK.
static_assert(sizeof(KRT::MediaBuffer) == sizeof(KRT_MediaBuffer) &&
                  offsetof(KRT::MediaBuffer, size) == offsetof(KRT_MediaBuffer, size) &&
                  offsetof(KRT::MediaBuffer, hostFields) == offsetof(KRT_MediaBuffer, hostReserved) &&
                  sizeof(KRT::MediaBuffer::hostFields) == sizeof(KRT_MediaBuffer::hostReserved) &&
                  offsetof(KRT::MediaBuffer, timestamp) == offsetof(KRT_MediaBuffer, timestamp) &&
                  offsetof(KRT::MediaBuffer, duration) == offsetof(KRT_MediaBuffer, duration),
              "MediaBuffer");
static_assert(sizeof(KRT::AudioProperties) == sizeof(KRT_AudioProperties) &&
                  offsetof(KRT::AudioProperties, sampleRate) == offsetof(KRT_AudioProperties, sampleRate) &&
                  offsetof(KRT::AudioProperties, channels) == offsetof(KRT_AudioProperties, channels) &&
                  offsetof(KRT::AudioProperties, bitsPerSample) == offsetof(KRT_AudioProperties, bitsPerSample) &&
                  offsetof(KRT::AudioProperties, reserved) == offsetof(KRT_AudioProperties, reserved),
              "AudioProperties");
static_assert(sizeof(KRT::FormatRecord) == sizeof(KRT_FormatRecord) &&
                  offsetof(KRT::FormatRecord, formatValue) == offsetof(KRT_FormatRecord, formatValue),
              "FormatRecord");
#pragma clang diagnostic pop

// Objects: one table pointer each; the transform two, side by side.
static_assert(sizeof(KRT::Plugin) == sizeof(KRT_Plugin) && sizeof(KRT::PluginHost) == sizeof(KRT_PluginHost) &&
                  sizeof(KRT::ComponentInterface) == sizeof(KRT_ComponentInterface) &&
                  sizeof(KRT::PortInterface) == sizeof(KRT_PortInterface) &&
                  sizeof(KRT::BufferAllocator) == sizeof(KRT_BufferAllocator) &&
                  sizeof(KRT::PropertyNameList) == sizeof(KRT_PropertyNameList) &&
                  sizeof(KRT::InputInterface) == sizeof(KRT_InputInterface) &&
                  sizeof(KRT::OutputInterface) == sizeof(KRT_OutputInterface) &&
                  sizeof(KRT::TransformInterface) == sizeof(KRT_TransformInterface),
              "object sizes");

// ---------------------------------------------------------------------------
// Constants.

static_assert(KRT::TagInt32 == KRT_TAG_INT32 && KRT::TagString == KRT_TAG_STRING &&
                  KRT::TagWideString == KRT_TAG_WIDE_STRING && KRT::TagObject == KRT_TAG_OBJECT,
              "tags");
static_assert(KRT::NOTIFY_PREPARE == KRT_NOTIFY_PREPARE && KRT::CONTROL_CONNECT == KRT_CONTROL_CONNECT &&
                  KRT::CONTROL_SET_ALLOCATOR == KRT_CONTROL_SET_ALLOCATOR && KRT::CONTROL_FLUSH == KRT_CONTROL_FLUSH &&
                  KRT::REQUEST_BUFFER == KRT_REQUEST_BUFFER && KRT::REQUEST_PEER_HINT == KRT_REQUEST_PEER_HINT &&
                  KRT::OFFER_AUDIO_PROPERTIES == KRT_OFFER_AUDIO_PROPERTIES,
              "message codes");
static_assert(KRT::kInterfaceFound == KRT_INTERFACE_FOUND && KRT::kInterfaceNotFound == KRT_INTERFACE_NOT_FOUND,
              "queryInterface results");
static_assert(KRT::kKindPcm == KRT_PORT_KIND && KRT::kFormatPcm16 == KRT_FORMAT_PCM16 &&
                  KRT::kFormatFloat32 == KRT_FORMAT_FLOAT32,
              "port kind and format values");

// Usable inside static_assert because it is constexpr; comparing the pointers with == would
// compare addresses, not text. Both arguments must be non-null and zero-terminated.
constexpr bool sameText(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        // The difference is tested before the end, so neither pointer runs past its terminator.
        // For "ab" and "abc" the third step compares 0 with 'c' and returns false; only two zeros
        // met together reach the true below.
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}
static_assert(sameText(KRT::IdInterfaceComponent, KRT_ID_INTERFACE_COMPONENT) &&
                  sameText(KRT::IdInterfaceTransform, KRT_ID_INTERFACE_TRANSFORM) &&
                  sameText(KRT::IdComponentTransform, KRT_ID_COMPONENT_TRANSFORM) &&
                  sameText(KRT::IdInterfaceInput, KRT_ID_INTERFACE_INPUT),
              "interface identifiers");
static_assert(sameText(KRT::PropertyInputFormat, KRT_PROPERTY_INPUT_FORMAT) &&
                  sameText(KRT::PropertyName, KRT_PROPERTY_NAME) &&
                  sameText(KRT::PropertyOutputFormat, KRT_PROPERTY_OUTPUT_FORMAT) &&
                  sameText(KRT::PropertyType, KRT_PROPERTY_TYPE),
              "property names");

// The export: caller-cleans with two arguments in both. A __stdcall or
// __fastcall pointer would not match the partial specialisation.
template <typename F>
struct CdeclOfTwo {
    static constexpr bool value = false;
};
// Matches a pointer to a __cdecl function with exactly two parameters and any return type;
// everything else falls back to the primary template and its false. A third parameter in either
// declaration would therefore fail the assertion as well.
template <typename R, typename A, typename B>
struct CdeclOfTwo<R(__cdecl*)(A, B)> {
    static constexpr bool value = true;
};
static_assert(CdeclOfTwo<KRT::GetPluginFunction>::value && CdeclOfTwo<KRT_GetPluginFn>::value,
              "_getPlugin is __cdecl in both");
// Guards the check itself: were the calling convention not part of the type, the assertion above
// would pass for any convention. This holds when compiling for 32-bit x86; on x64 the compiler
// ignores __stdcall and both pointer types become one.
static_assert(!CdeclOfTwo<int32_t(__stdcall*)(void*, void*)>::value, "the convention check tells conventions apart");

// ---------------------------------------------------------------------------
// Run time.

uint32_t gFailures = 0;

// Records a failure and carries on, so one run reports every disagreement it reaches. The
// condition is handed back so that a caller can skip steps that depend on it, as agreesWithTheDll
// does with the attached port.
bool expect(bool condition, const char* what)
{
    if (!condition) {
        ++gFailures;
        (rt::Say() << "msvc-abi-host: the SDK and the host's declarations disagree: " << what).line();
    }
    return condition;
}

// The member that ran last: its slot, its last argument.
int32_t gSlot = -1;
// Holds pointers and plain numbers alike, sometimes several arguments folded into one sum. It is
// overwritten by the next recorded call, so a check has to read it straight after the call it is
// about.
uintptr_t gArgument = 0;
// Neither this counter nor gFreed is ever reset. The figures slotsAgree expects, 1 and 0, then 2
// and 1, are totals since the program started.
uint32_t gDestroyed = 0;
uint32_t gFreed = 0;

// Stores the record and passes the result through, so a fake member can record and answer in one
// return statement. Members returning void pass 0 and drop it.
template <typename R>
R mark(int32_t slot, uintptr_t argument, R result)
{
    gSlot = slot;
    gArgument = argument;
    return result;
}
// Turns a pointer into an integer so that it can share gArgument with numeric arguments and be
// added to them.
template <typename P>
uintptr_t word(P pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Every member answers with 100 + its slot (or true), and records its slot
// and its last argument.
class FakeHost final : public KRT::PluginHost {
public:
    void pluginDestroying(KRT::Plugin* plugin) override { mark(8, word(plugin), 0); }
    void pluginDestroyed(void* address) override { mark(9, word(address), 0); }
};

class FakeBuffer final : public KRT::MediaBuffer {
public:
    // Under the MSVC ABI a virtual destructor takes one table slot, holding a function that
    // receives a flags argument. It runs this body and then, if the lowest bit is set, calls the
    // class's operator delete. The two counters separate those steps.
    ~FakeBuffer() override { ++gDestroyed; }
    static void operator delete(void*, size_t) { ++gFreed; }
    int32_t addRef() override { return mark(1, 0, 101); }
    int32_t release() override { return mark(2, 0, 102); }
    // The odd offset makes the answer recognisable: slotsAgree compares it with storage + 3, so
    // the whole pointer has to come back intact. Nothing is read through it.
    uint8_t* lock() override { return mark(3, 0, reinterpret_cast<uint8_t*>(this) + 3); }
    void unlock() override { mark(4, 0, 0); }
};

class FakeAllocator final : public KRT::BufferAllocator {
public:
    int32_t addRef() override { return mark(1, 0, 101); }
    int32_t release() override { return mark(2, 0, 102); }
    KRT::MediaBuffer* allocate(uint32_t size, uint32_t reservedA, uint32_t reservedB) override
    {
        // Packs the three arguments into decimal digits, so their order shows: 7, 1, 2 gives 712,
        // while 7, 2, 1 would give 721. The digits stay apart only while the last two arguments
        // are below 10.
        return mark(3, size * 100 + reservedA * 10 + reservedB, nullptr);
    }
};

class FakeNameList final : public KRT::PropertyNameList {
public:
    void append(const char* name) override { mark(1, word(name), 0); }
};

class FakePort final : public KRT::PortInterface {
public:
    // The second parameter is left out of the record, so the check on this slot covers the code
    // alone. The three members below add the value's address to the code and so cover both
    // arguments.
    bool notify(uint32_t code, uintptr_t) override { return mark(1, code, true); }
    bool control(uint32_t code, KRT::PropertyValue* value) override { return mark(2, code + word(value), true); }
    bool request(uint32_t code, KRT::PropertyValue* value) override { return mark(3, code + word(value), true); }
    bool offer(uint32_t code, KRT::PropertyValue* value) override { return mark(4, code + word(value), true); }
};

class FakePlugin final : public KRT::Plugin {
public:
    int32_t addRef() override { return mark(1, 0, 101); }
    int32_t release() override { return mark(2, 0, 102); }
    int32_t refCount() override { return mark(3, 0, 103); }
    uint32_t reservedValue() override { return mark(4, 0, 104u); }
    KRT::PluginHost* host() override { return mark(5, 0, &host_); }
    int32_t queryInterface(const KRT::String<char>* id, void** out) override
    {
        *out = this;
        // Records the identifier's address, while the line above has already written the out
        // parameter. The caller can thus check both pointer arguments from one call: id through
        // gArgument, out through what it received.
        return mark(6, word(id), 106);
    }
    FakeHost host_;
};

class FakeComponent final : public KRT::ComponentInterface {
public:
    bool create(void* context) override { return mark(1, word(context), true); }
    bool destroy() override { return mark(2, 0, true); }
    // This and the next three members have the same signature, so only the slot tells them apart.
    // The second argument is recorded, and slotsAgree passes the slot's own number there.
    bool extensionA(uintptr_t, uintptr_t b) override { return mark(3, b, true); }
    bool extensionB(uintptr_t, uintptr_t b) override { return mark(4, b, true); }
    bool extensionC(uintptr_t, uintptr_t b) override { return mark(5, b, true); }
    bool extensionD(uintptr_t, uintptr_t b) override { return mark(6, b, true); }
    bool extensionE(uintptr_t a, uintptr_t, uintptr_t, uintptr_t, uintptr_t e) override
    {
        // Combines the first and the last of five arguments: 1, 2, 3, 4, 7 gives 17. The 7 arrives
        // in the last place only if both sides agree on how many arguments precede it and how wide
        // they are.
        return mark(7, a * 10 + e, true);
    }
    bool getPropertyNames(KRT::PropertyNameList* list) override { return mark(8, word(list), true); }
    bool getProperty(const char* name, KRT::PropertyValue* value) override
    {
        return mark(9, word(name) + word(value), true);
    }
};

class FakeTransform final : public KRT::TransformInterface {
public:
    KRT::PortInterface* attachInput(int32_t kind, const KRT::FormatRecord* format, uintptr_t) override
    {
        // The tens digit of the recorded number names the interface and the units digit the slot
        // in it: 11 and 12 for the input side, 21 and 22 for the output side. Both tables start
        // their members at slot 1, so plain slot numbers could not show a call that went through
        // the wrong table.
        return mark(11, kind + word(format), &port);
    }
    bool detachInput(KRT::PortInterface* p) override { return mark(12, word(p), true); }
    KRT::PortInterface* attachOutput(int32_t kind, const KRT::FormatRecord* format, uintptr_t) override
    {
        return mark(21, kind + word(format), &port);
    }
    bool detachOutput(KRT::PortInterface* p) override { return mark(22, word(p), true); }
    FakePort port;
};

// The same object seen through the SDK's declarations.
template <typename C, typename T>
C* asC(T* object)
{
    // The address is kept as it is, with no adjustment for base classes. Callers therefore
    // static_cast to the interface first, and that cast moves the pointer if the base does not sit
    // at the start of the object.
    return reinterpret_cast<C*>(object);
}

// The record is not cleared between calls, so a call that reached no recording member leaves the
// previous one in place. Neighbouring checks expect a different slot or argument, which is what
// exposes this.
bool ran(int32_t slot, uintptr_t argument) { return gSlot == slot && gArgument == argument; }

}  // namespace

namespace sdk {

bool slotsAgree()
{
    // gFailures runs on across both functions of this namespace, so each compares it with its
    // value on entry and answers only for its own checks.
    const uint32_t before = gFailures;
    {
        FakePlugin fake;
        KRT_Plugin* p = asC<KRT_Plugin>(static_cast<KRT::Plugin*>(&fake));
        KRT_String id = KRT_String_of(KRT_ID_INTERFACE_COMPONENT);
        void* out = nullptr;
        // The call has to stand to the left of &&, which guarantees that it has finished before
        // ran reads the record. The result checks the return value, the slot checks the table
        // order, and the argument checks how parameters are passed. The checks below follow the
        // same pattern.
        expect(KRT_Plugin_addRef(p) == 101 && ran(1, 0), "Plugin slot 1, addRef");
        expect(KRT_Plugin_release(p) == 102 && ran(2, 0), "Plugin slot 2, release");
        expect(KRT_Plugin_refCount(p) == 103 && ran(3, 0), "Plugin slot 3, refCount");
        expect(KRT_Plugin_reservedValue(p) == 104 && ran(4, 0), "Plugin slot 4, reservedValue");
        expect(KRT_Plugin_host(p) == asC<KRT_PluginHost>(static_cast<KRT::PluginHost*>(&fake.host_)) && ran(5, 0),
               "Plugin slot 5, host");
        expect(KRT_Plugin_queryInterface(p, &id, &out) == 106 && out == &fake && ran(6, word(&id)),
               "Plugin slot 6, queryInterface");
    }
    {
        FakeHost fake;
        KRT_PluginHost* h = asC<KRT_PluginHost>(static_cast<KRT::PluginHost*>(&fake));
        // Any distinct address will do as the plugin here, because FakeHost records the pointer
        // and does not dereference it.
        h->slots->pluginDestroying(KRT_THIS(h), asC<KRT_Plugin>(&gSlot));
        expect(ran(8, word(&gSlot)), "PluginHost slot 8, pluginDestroying");
        h->slots->pluginDestroyed(KRT_THIS(h), &gArgument);
        // It is the address of gArgument that is compared, so it does not matter that the call has
        // just overwritten the variable's content.
        expect(ran(9, word(&gArgument)), "PluginHost slot 9, pluginDestroyed");
    }
    {
        // Slot 0 on a buffer built in place: the class's operator delete
        // counts instead of freeing.
        alignas(FakeBuffer) static uint8_t storage[sizeof(FakeBuffer)];
        KRT_MediaBuffer* b = asC<KRT_MediaBuffer>(static_cast<KRT::MediaBuffer*>(new (storage) FakeBuffer()));
        expect(KRT_MediaBuffer_addRef(b) == 101 && ran(1, 0), "MediaBuffer slot 1, addRef");
        expect(KRT_MediaBuffer_release(b) == 102 && ran(2, 0), "MediaBuffer slot 2, release");
        expect(KRT_MediaBuffer_lock(b) == storage + 3 && ran(3, 0), "MediaBuffer slot 3, lock");
        KRT_MediaBuffer_unlock(b);
        expect(ran(4, 0), "MediaBuffer slot 4, unlock");
        // With flags 0 the destructor runs but the storage stays, as after an explicit destructor
        // call. That is why a new object can be built in the same place for the second half of the
        // test.
        b->slots->destroySelf(KRT_THIS(b), 0);
        expect(gDestroyed == 1 && gFreed == 0, "MediaBuffer slot 0 with flags 0: destroyed, not freed");
        b = asC<KRT_MediaBuffer>(static_cast<KRT::MediaBuffer*>(new (storage) FakeBuffer()));
        b->slots->destroySelf(KRT_THIS(b), KRT_DESTROY_FREE_MEMORY);
        expect(gDestroyed == 2 && gFreed == 1, "MediaBuffer slot 0 with KRT_DESTROY_FREE_MEMORY: destroyed and freed");
    }
    {
        FakeAllocator fake;
        KRT_BufferAllocator* a = asC<KRT_BufferAllocator>(static_cast<KRT::BufferAllocator*>(&fake));
        expect(a->slots->addRef(KRT_THIS(a)) == 101 && ran(1, 0), "BufferAllocator slot 1, addRef");
        expect(a->slots->release(KRT_THIS(a)) == 102 && ran(2, 0), "BufferAllocator slot 2, release");
        expect(a->slots->allocate(KRT_THIS(a), 7, 1, 2) == nullptr && ran(3, 712), "BufferAllocator slot 3, allocate");
    }
    {
        FakeNameList fake;
        KRT_PropertyNameList* l = asC<KRT_PropertyNameList>(static_cast<KRT::PropertyNameList*>(&fake));
        l->slots->append(KRT_THIS(l), KRT_PROPERTY_TYPE);
        expect(ran(1, word(KRT_PROPERTY_TYPE)), "PropertyNameList slot 1, append");
    }
    {
        FakePort fake;
        KRT_PortInterface* p = asC<KRT_PortInterface>(static_cast<KRT::PortInterface*>(&fake));
        KRT_PropertyValue value;
        KRT_PropertyValue_clear(&value);
        expect(KRT_Port_notify(p, 5) == 1 && ran(1, 5), "PortInterface slot 1, notify");
        expect(KRT_Port_control(p, 6, &value) == 1 && ran(2, 6 + word(&value)), "PortInterface slot 2, control");
        expect(KRT_Port_request(p, 7, &value) == 1 && ran(3, 7 + word(&value)), "PortInterface slot 3, request");
        expect(KRT_Port_offer(p, 8, &value) == 1 && ran(4, 8 + word(&value)), "PortInterface slot 4, offer");
    }
    {
        FakeComponent fake;
        KRT_ComponentInterface* c = asC<KRT_ComponentInterface>(static_cast<KRT::ComponentInterface*>(&fake));
        KRT_PropertyNameList* list = asC<KRT_PropertyNameList>(&gSlot);
        KRT_PropertyValue value;
        expect(KRT_Component_create(c, &value) == 1 && ran(1, word(&value)), "ComponentInterface slot 1, create");
        expect(KRT_Component_destroy(c) == 1 && ran(2, 0), "ComponentInterface slot 2, destroy");
        expect(c->slots->extensionA(KRT_THIS(c), 1, 3) == 1 && ran(3, 3), "ComponentInterface slot 3, extensionA");
        expect(c->slots->extensionB(KRT_THIS(c), 1, 4) == 1 && ran(4, 4), "ComponentInterface slot 4, extensionB");
        expect(c->slots->extensionC(KRT_THIS(c), 1, 5) == 1 && ran(5, 5), "ComponentInterface slot 5, extensionC");
        expect(c->slots->extensionD(KRT_THIS(c), 1, 6) == 1 && ran(6, 6), "ComponentInterface slot 6, extensionD");
        expect(c->slots->extensionE(KRT_THIS(c), 1, 2, 3, 4, 7) == 1 && ran(7, 17),
               "ComponentInterface slot 7, extensionE");
        expect(KRT_Component_getPropertyNames(c, list) == 1 && ran(8, word(list)),
               "ComponentInterface slot 8, getPropertyNames");
        expect(KRT_Component_getProperty(c, KRT_PROPERTY_NAME, &value) == 1 &&
                   ran(9, word(KRT_PROPERTY_NAME) + word(&value)),
               "ComponentInterface slot 9, getProperty");
    }
    {
        FakeTransform fake;
        KRT_TransformInterface* t = asC<KRT_TransformInterface>(static_cast<KRT::TransformInterface*>(&fake));
        KRT_PortInterface* port = asC<KRT_PortInterface>(static_cast<KRT::PortInterface*>(&fake.port));
        KRT_FormatRecord format = {KRT_FORMAT_FLOAT32};
        // The static_cast moves the pointer to the second base, and the SDK's output member must
        // lie at that same address. The attachOutput and detachOutput checks below rely on it,
        // since they go through the second table pointer.
        expect(static_cast<void*>(&t->output) == static_cast<KRT::OutputInterface*>(&fake),
               "the OutputInterface's place in the TransformInterface");
        expect(KRT_Transform_attachInput(t, 2, &format) == port && ran(11, 2 + word(&format)),
               "InputInterface slot 1, attachInput");
        expect(KRT_Transform_detachInput(t, port) == 1 && ran(12, word(port)), "InputInterface slot 2, detachInput");
        expect(KRT_Transform_attachOutput(t, 2, &format) == port && ran(21, 2 + word(&format)),
               "OutputInterface slot 1, attachOutput");
        expect(KRT_Transform_detachOutput(t, port) == 1 && ran(22, word(port)), "OutputInterface slot 2, detachOutput");
    }
    return gFailures == before;
}

namespace {

// A property list written in C against the SDK: a static slot table.
struct CNames {
    // Must remain the first member: appendName receives a pointer to base and casts it back to the
    // whole CNames.
    KRT_PropertyNameList base;
    // Stores the pointers as received, without copying the text. The names are compared after
    // getPropertyNames has returned, so they must outlive that call.
    const char* names[8];
    uint32_t count;
};

void KRT_METHOD appendName(KRT_SELF(KRT_PropertyNameList, self), const char* name)
{
    CNames* list = reinterpret_cast<CNames*>(self);
    if (list->count < 8) list->names[list->count] = name;
    // Counts names beyond the eighth too, although they are not stored. A list that is too long
    // thus shows up in count instead of looking like a full array.
    ++list->count;
}

// Slot 0 is null and append stands in slot 1, the place FakeNameList confirms. Whoever receives
// this list may therefore only append to it; a call through slot 0 would jump to a null address.
const KRT_PropertyNameListSlots kNameSlots = {nullptr, appendName};

}  // namespace

// Repeats the comparison on live objects: each is called through the SDK's view, and the answer is
// held against the C++ pointer, the C++ call or a fixed value. The three pointers must be
// non-null, and no format may be attached yet, since OutputFormat is expected to be
// KRT_FORMAT_NONE. The port attached here is detached again before the end.
bool agreesWithTheDll(KRT::Plugin* plugin, KRT::ComponentInterface* component, KRT::TransformInterface* transform)
{
    const uint32_t before = gFailures;
    KRT_Plugin* p = asC<KRT_Plugin>(plugin);
    expect(KRT_Plugin_refCount(p) == plugin->refCount() && KRT_Plugin_reservedValue(p) == 0 &&
               KRT_Plugin_host(p) == asC<KRT_PluginHost>(plugin->host()),
           "refCount, reservedValue or host through the SDK");

    KRT_String id = KRT_String_of(KRT_ID_INTERFACE_COMPONENT);
    void* found = nullptr;
    expect(KRT_Plugin_queryInterface(p, &id, &found) == KRT_INTERFACE_FOUND && found == component,
           "queryInterface(" KRT_ID_INTERFACE_COMPONENT ") through the SDK");
    id = KRT_String_of(KRT_ID_INTERFACE_TRANSFORM);
    found = nullptr;
    expect(KRT_Plugin_queryInterface(p, &id, &found) == KRT_INTERFACE_FOUND && found == transform,
           "queryInterface(" KRT_ID_INTERFACE_TRANSFORM ") through the SDK");
    id = KRT_String_of(KRT_ID_INTERFACE_OUTPUT);
    // A non-null start value: only if queryInterface itself writes null on a miss can the next
    // check pass. The output interface is not offered under its own identifier and is reached
    // through the transform.
    found = &found;
    expect(KRT_Plugin_queryInterface(p, &id, &found) == KRT_INTERFACE_NOT_FOUND && found == nullptr,
           "queryInterface(" KRT_ID_INTERFACE_OUTPUT ") through the SDK");

    KRT_ComponentInterface* c = asC<KRT_ComponentInterface>(component);
    CNames names = {{&kNameSlots}, {}, 0};
    const char* expected[] = {KRT_PROPERTY_INPUT_FORMAT, KRT_PROPERTY_NAME, KRT_PROPERTY_OUTPUT_FORMAT,
                              KRT_PROPERTY_TYPE};
    bool listed = KRT_Component_getPropertyNames(c, &names.base) == 1 && names.count == 4;
    // The order counts as well as the names. If the count was wrong, listed is already false and
    // the loop does not run, so entries that were never filled are not read.
    for (uint32_t i = 0; listed && i < 4; ++i) listed = rt::sameText(names.names[i], expected[i]);
    expect(listed, "getPropertyNames into a list written in C");

    KRT_PropertyValue value;
    KRT::PropertyValue same = {};
    // Reads the property once through each set of declarations and expects the same pointer both
    // times, so the component has to hand out one lasting string and not a new one per call. The
    // tag is tested before the payload is taken as a pointer.
    bool type = KRT_Component_getProperty(c, KRT_PROPERTY_TYPE, &value) == 1 && value.tag == KRT_TAG_STRING &&
                component->getProperty(KRT::PropertyType, &same) &&
                same.payload.pointer == KRT_PropertyValue_pointer(&value);
    if (type) {
        const KRT_String* text = static_cast<const KRT_String*>(KRT_PropertyValue_pointer(&value));
        // The length excludes the terminator: 5 + 1 + 7 + 1 + 3 = 17. The text is compared
        // separately, up to its terminating zero.
        type = text->length == 17 && rt::sameText(text->data, "Audio|Decoder|MP3");
    }
    expect(type, "the Type property through the SDK");
    expect(KRT_Component_getProperty(c, KRT_PROPERTY_OUTPUT_FORMAT, &value) == 1 && value.tag == KRT_TAG_INT32 &&
               KRT_PropertyValue_int32(&value) == KRT_FORMAT_NONE,
           "OutputFormat before any attach is not KRT_FORMAT_NONE through the SDK");

    // One Input port made and removed through the SDK, between the C++ calls.
    KRT_TransformInterface* t = asC<KRT_TransformInterface>(transform);
    expect(static_cast<void*>(&t->output) == static_cast<KRT::OutputInterface*>(transform),
           "the OutputInterface's place in the component's TransformInterface");
    // The 7 is a marker that is expected back from InputFormat further down, which shows that the
    // record was read at the right offset.
    KRT_FormatRecord format = {7};
    KRT_PortInterface* port = KRT_Transform_attachOutput(t, KRT_PORT_KIND, &format);
    // Everything inside needs a port, so a failed attach is reported once and the rest is skipped.
    if (expect(port != nullptr, "attachOutput through the SDK")) {
        KRT_PropertyValue_clear(&value);
        expect(KRT_Port_request(port, KRT_REQUEST_BUFFER, &value) == 0 && KRT_Port_offer(port, 0, &value) == 0,
               "the Input port's request or offer through the SDK answered true");
        // Clears what the Type query left behind, so that the tag and the 7 can only come from the
        // call that follows.
        same = {};
        expect(component->getProperty(KRT::PropertyInputFormat, &same) && same.tag == KRT::TagInt32 &&
                   same.payload.int32 == 7,
               "InputFormat does not read back the record attached through the SDK");
        // The && fixes the order: the first call removes the port and answers 1, the second names
        // a port that is no longer attached and must answer 0.
        expect(KRT_Transform_detachOutput(t, port) == 1 && KRT_Transform_detachOutput(t, port) == 0,
               "detachOutput through the SDK");
    }
    return gFailures == before;
}

}  // namespace sdk
