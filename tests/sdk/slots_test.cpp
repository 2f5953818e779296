// Every slot of every interface, called across the C/C++ boundary in both
// directions: C code calls the framework's C++ classes through the SDK's
// tables (as a host written in C does), and the framework calls host objects
// written in C through its C++ classes (as the plug-in does). A slot out of
// order, a wrong calling convention or a field at another offset shows here,
// on each platform the suite runs on.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "framework/interfaces.h"
#include "sdk/c_side.h"

namespace {

using KRT::PortInterface;
using KRT::PropertyValue;

// Views a C++ interface object as its C table struct without moving the address. T is named at
// each call, so a double's pointer first converts to the interface base the table belongs to; if T
// were deduced, the cast would start from the derived object and skip that conversion.
template <typename T, typename C>
C* asC(T* object)
{
    return reinterpret_cast<C*>(object);
}

// One recorded call on a double. Pointers are kept as integers so that codes and addresses share
// the same two fields, and what a and b hold depends on the slot.
struct Call {
    int slot;
    uintptr_t a;
    uintptr_t b;
};

// Lives on the test's stack, so destroySelf only notes the flags it was given and frees nothing;
// the test can still read the object after its last release.
class PluginDouble final : public KRT::Plugin {
public:
    explicit PluginDouble(KRT::PluginHost* host) : Plugin(host) {}
    void destroySelf(unsigned flags) override { destroyFlags = flags; }
    int32_t queryInterface(const KRT::String<char>* id, void** out) override
    {
        // Only the address is kept, which lets the test show that the C string's own pointer
        // crossed the boundary unchanged.
        askedFor = id;
        *out = this;
        // Neither 0 nor 1, so the result can't be mistaken for a boolean or a small reference
        // count.
        return 42;
    }
    const KRT::String<char>* askedFor = nullptr;
    unsigned destroyFlags = 0;
};

// Records the two slots that take a plain argument. getPropertyNames leaves no entry here: its
// effect is seen in the C list's own records, which is why the test expects two calls and not
// three.
class ComponentDouble final : public KRT::ComponentInterface {
public:
    void destroySelf(unsigned) override {}
    bool create(void* context) override
    {
        calls.push_back({1, reinterpret_cast<uintptr_t>(context), 0});
        return true;
    }
    // Slots 2 to 7 keep the framework's defaults.
    bool getPropertyNames(KRT::PropertyNameList* list) override
    {
        list->append("InputFormat");
        list->append("Name");
        return true;
    }
    bool getProperty(const char* name, PropertyValue* value) override
    {
        // The name is stored as an address, not copied, so the caller's text must still exist when
        // the test reads it back.
        calls.push_back({9, reinterpret_cast<uintptr_t>(name), 0});
        value->tag = KRT::TagWideString;
        return true;
    }
    std::vector<Call> calls;
};

// Results alternate true, false, true, false over slots 1 to 4, so a call that lands in a
// neighbouring slot returns the wrong value as well as recording the wrong number.
class PortDouble final : public PortInterface {
public:
    void destroySelf(unsigned) override {}
    bool notify(uint32_t code, uintptr_t reserved) override
    {
        calls.push_back({1, code, reserved});
        return true;
    }
    bool control(uint32_t code, PropertyValue* value) override
    {
        calls.push_back({2, code, reinterpret_cast<uintptr_t>(value)});
        return false;
    }
    bool request(uint32_t code, PropertyValue* value) override
    {
        calls.push_back({3, code, reinterpret_cast<uintptr_t>(value)});
        // Writes through the caller's value, giving the test a pointer to read back with the C
        // accessor.
        value->setPointer(this);
        return true;
    }
    bool offer(uint32_t code, PropertyValue* value) override
    {
        calls.push_back({4, code, reinterpret_cast<uintptr_t>(value)});
        return false;
    }
    std::vector<Call> calls;
};

// The attach slots hand out the member ports and the detach slots accept only that same port, so a
// true result from detach means the pointer survived the trip to C and back.
class TransformDouble final : public KRT::TransformInterface {
public:
    void destroySelf(unsigned) override {}
    PortInterface* attachInput(int32_t kind, const KRT::FormatRecord* format, uintptr_t reserved) override
    {
        // Format and reserved are added into one field. The test expects exactly the format's
        // address, which holds only when reserved arrives as 0.
        calls.push_back({1, static_cast<uintptr_t>(kind), reinterpret_cast<uintptr_t>(format) + reserved});
        return &outputPort;
    }
    bool detachInput(PortInterface* port) override { return port == &outputPort; }
    PortInterface* attachOutput(int32_t kind, const KRT::FormatRecord* format, uintptr_t reserved) override
    {
        // Slot 11 marks the first slot of the output interface, keeping it distinct from slot 1 of
        // the input side.
        calls.push_back({11, static_cast<uintptr_t>(kind), reinterpret_cast<uintptr_t>(format) + reserved});
        return &inputPort;
    }
    bool detachOutput(PortInterface* port) override { return port == &inputPort; }
    PortDouble outputPort, inputPort;
    std::vector<Call> calls;
};

TEST(SdkSlots, CCallsEveryPluginSlotAndTheLastReleaseCallsTheHostsSlots8And9)
{
    sdkReset();
    PluginDouble plugin(reinterpret_cast<KRT::PluginHost*>(sdkPluginHost()));
    const KRT_String id = KRT_String_of("krt.interface.component");
    // Indexed by slot number, so r[0] stays unused.
    intptr_t r[8] = {};
    sdkCallPlugin(asC<KRT::Plugin, KRT_Plugin>(&plugin), &id, r);
    // The count begins at 1: it rises to 2, falls back to 1, and the object is still alive for the
    // release below.
    EXPECT_EQ(r[1], 2);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r[3], 1);
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(r[5], reinterpret_cast<intptr_t>(sdkPluginHost()));
    EXPECT_EQ(r[6], 42);
    EXPECT_EQ(r[7], reinterpret_cast<intptr_t>(static_cast<KRT::Plugin*>(&plugin)));
    EXPECT_EQ(static_cast<const void*>(plugin.askedFor), static_cast<const void*>(&id));

    // Drops the last reference, which runs destroySelf and the two host notifications. The count
    // of exactly 2 also shows that nothing before this called a recorded host slot.
    EXPECT_EQ(plugin.release(), 0);
    EXPECT_EQ(plugin.destroyFlags, KRT_DESTROY_FREE_MEMORY);
    ASSERT_EQ(sdkCallCount(), 2);
    const SdkCall destroying = sdkCall(0), destroyed = sdkCall(1);
    EXPECT_EQ(destroying.slot, 8);
    EXPECT_EQ(destroyed.slot, 9);
    EXPECT_EQ(destroying.self, sdkPluginHost());
    EXPECT_EQ(destroying.argument, reinterpret_cast<uintptr_t>(static_cast<KRT::Plugin*>(&plugin)));
    EXPECT_EQ(destroyed.argument, reinterpret_cast<uintptr_t>(&plugin));
}

TEST(SdkSlots, CCallsEveryComponentSlotAndTheComponentFillsACList)
{
    sdkReset();
    ComponentDouble component;
    KRT_PropertyValue value = {};
    intptr_t r[10] = {};
    KRT::ComponentInterface* cpp = &component;
    sdkCallComponent(asC<KRT::ComponentInterface, KRT_ComponentInterface>(cpp), sdkNameList(), &value, r);
    // Entry 0 is padding. Slots 2 to 6 are defaults that return true and slot 7 is the default
    // that returns false.
    const intptr_t expected[10] = {0, 1, 1, 1, 1, 1, 1, 0, 1, 1};
    for (int slot = 1; slot <= 9; ++slot) EXPECT_EQ(r[slot], expected[slot]) << "slot " << slot;
    ASSERT_EQ(component.calls.size(), 2u);
    EXPECT_EQ(component.calls[0].slot, 1);
    // The C half passes the component itself as the context, so the expected value is its
    // interface address.
    EXPECT_EQ(component.calls[0].a, reinterpret_cast<uintptr_t>(cpp));
    EXPECT_EQ(component.calls[1].slot, 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(component.calls[1].a), "Name");
    EXPECT_EQ(value.tag, KRT_TAG_WIDE_STRING);
    ASSERT_EQ(sdkCallCount(), 2);
    EXPECT_EQ(sdkCall(0).slot, 1);
    EXPECT_EQ(sdkCall(0).self, sdkNameList());
    EXPECT_STREQ(reinterpret_cast<const char*>(sdkCall(0).argument), "InputFormat");
    EXPECT_STREQ(reinterpret_cast<const char*>(sdkCall(1).argument), "Name");
}

TEST(SdkSlots, CFindsTheOutputInterfaceOnePointerIntoTheTransform)
{
    TransformDouble transform;
    const KRT_FormatRecord format = {KRT_FORMAT_FLOAT32};
    intptr_t r[5] = {};
    KRT::TransformInterface* cpp = &transform;
    sdkCallTransform(asC<KRT::TransformInterface, KRT_TransformInterface>(cpp), &format, r);
    // Ports are compared as PortInterface pointers, the type the slot returns.
    EXPECT_EQ(r[1], reinterpret_cast<intptr_t>(static_cast<PortInterface*>(&transform.outputPort)));
    EXPECT_EQ(r[2], 1);
    // Reached through the second table pointer. Getting this object's own inputPort back shows
    // that the call found its way from that inner address to the whole transform.
    EXPECT_EQ(r[3], reinterpret_cast<intptr_t>(static_cast<PortInterface*>(&transform.inputPort)));
    EXPECT_EQ(r[4], 1);
    ASSERT_EQ(transform.calls.size(), 2u);
    EXPECT_EQ(transform.calls[0].slot, 1);
    EXPECT_EQ(transform.calls[1].slot, 11);
    for (const Call& call : transform.calls) {
        EXPECT_EQ(call.a, 2u);
        EXPECT_EQ(call.b, reinterpret_cast<uintptr_t>(&format));
    }
}

TEST(SdkSlots, CCallsEveryPortSlotWithItsArguments)
{
    PortDouble port;
    KRT_PropertyValue value = {};
    intptr_t r[5] = {};
    sdkCallPort(asC<PortInterface, KRT_PortInterface>(&port), &value, r);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], 1);
    EXPECT_EQ(r[4], 0);
    // Set by slot 3 and still there after slot 4, which leaves the value alone.
    EXPECT_EQ(KRT_PropertyValue_pointer(&value), static_cast<PortInterface*>(&port));
    ASSERT_EQ(port.calls.size(), 4u);
    const uint32_t codes[4] = {KRT_NOTIFY_PREPARE, KRT_CONTROL_FLUSH, KRT_REQUEST_BUFFER, KRT_OFFER_AUDIO_PROPERTIES};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(port.calls[i].slot, i + 1);
        EXPECT_EQ(port.calls[i].a, codes[i]);
        // Slot 1 carries a reserved integer, 0 here, where the other three carry the value's
        // address.
        EXPECT_EQ(port.calls[i].b, i == 0 ? 0u : reinterpret_cast<uintptr_t>(&value));
    }
}

TEST(SdkSlots, TheFrameworkCallsHostObjectsWrittenInC)
{
    sdkReset();
    auto* buffer = reinterpret_cast<KRT::MediaBuffer*>(sdkMediaBuffer());
    // The fields are read directly, without a call, so three different numbers reveal a shifted
    // offset.
    EXPECT_EQ(buffer->size, 11u);
    EXPECT_EQ(buffer->timestamp, 22u);
    EXPECT_EQ(buffer->duration, 33u);
    // 101 and 102 are fixed answers of the C object, not a count: release gives the higher one.
    EXPECT_EQ(buffer->addRef(), 101);
    EXPECT_EQ(buffer->release(), 102);
    EXPECT_NE(buffer->lock(), nullptr);
    buffer->unlock();
    auto* allocator = reinterpret_cast<KRT::BufferAllocator*>(sdkAllocator());
    EXPECT_EQ(allocator->allocate(4608, 1, 1), buffer);
    auto* names = reinterpret_cast<KRT::PropertyNameList*>(sdkNameList());
    names->append("Type");

    auto* peer = reinterpret_cast<PortInterface*>(sdkPeerPort());
    PropertyValue value;
    EXPECT_TRUE(peer->notify(KRT::NOTIFY_PREPARE, 5));
    // The same code is sent twice with a different tag. The answer changes from false to true, so
    // the C side must have read the tag where C++ wrote it.
    EXPECT_FALSE(peer->control(KRT::CONTROL_CONNECT, &value));
    value.tag = KRT::TagObject;
    EXPECT_TRUE(peer->control(KRT::CONTROL_CONNECT, &value));
    EXPECT_TRUE(peer->request(KRT::REQUEST_BUFFER, &value));
    EXPECT_EQ(value.pointer(), buffer);
    KRT::AudioProperties properties;
    properties.sampleRate = 44100;
    properties.channels = 2;
    properties.bitsPerSample = 16;
    value.setPointer(&properties);
    EXPECT_TRUE(peer->offer(KRT::OFFER_AUDIO_PROPERTIES, &value));
    int32_t fields[3] = {};
    sdkReadAudioProperties(reinterpret_cast<const KRT_AudioProperties*>(static_cast<KRT::AudioProperties*>(&properties)),
                           fields);
    EXPECT_EQ(fields[0], 44100);
    EXPECT_EQ(fields[1], 2);
    EXPECT_EQ(fields[2], 16);

    // The calls above in the order made, four on the buffer, one on the allocator, one on the list
    // and five on the port: 11 in all. A new call in this test needs its entry at the matching
    // place.
    const struct {
        int slot;
        const void* self;
        uintptr_t argument;
    } expected[] = {
        {1, buffer, 0}, {2, buffer, 0}, {3, buffer, 0}, {4, buffer, 0},
        {3, allocator, 4608 + 1000 + 10000},
        {1, names, 0}, // the text's address, checked below
        {1, peer, KRT::NOTIFY_PREPARE + 5}, {2, peer, KRT::CONTROL_CONNECT}, {2, peer, KRT::CONTROL_CONNECT},
        {3, peer, KRT::REQUEST_BUFFER}, {4, peer, KRT::OFFER_AUDIO_PROPERTIES},
    };
    // Must stop the test on a mismatch, since the loop indexes expected by the recorded count.
    ASSERT_EQ(sdkCallCount(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < sdkCallCount(); ++i) {
        const SdkCall call = sdkCall(i);
        EXPECT_EQ(call.slot, expected[i].slot) << "call " << i;
        EXPECT_EQ(call.self, expected[i].self) << "call " << i;
        // Entry 5 is the append, whose argument is the address of a literal; its text is compared
        // after the loop instead.
        if (i != 5) {
            EXPECT_EQ(call.argument, expected[i].argument) << "call " << i;
        }
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(sdkCall(5).argument), "Type");
}

}  // namespace
