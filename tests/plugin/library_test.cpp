// The plug-in library as a host sees it: one exported symbol, and every
// interface operation reached through the raw vtable by its slot number, the
// way a host written in C calls it. A whole stream is decoded that way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/byte_buffer.h"
#include "framework/interfaces.h"
#include "platform/library.h"
#include "scripted_host.h"
#include "support/command.h"
#include "support/engine_harness.h"

namespace {

using namespace zelk::test;
using KRT::PropertyValue;

#if defined(_WIN32)
constexpr char kLibraryName[] = "ZelkMP3.dll";
#else
constexpr char kLibraryName[] = "libzelkmp3.so";
#endif

// Member functions use the platform's default member calling convention:
// thiscall on 32-bit Windows, the plain C convention with this first elsewhere.
#if defined(_WIN32) && defined(__i386__)
#define TEST_THISCALL __attribute__((thiscall))
#else
#define TEST_THISCALL
#endif

// Calls slot `index` of the object's vtable with this and the arguments.
template <typename R, typename... A>
R callSlot(const void* object, int index, A... args)
{
    using AnyFunction = void (*)();
    using Slot = R(TEST_THISCALL*)(const void*, A...);
    // The object's first word points at its vtable, so one load gives an array of function
    // pointers and the index picks the slot. The interface pointer has to be the exact one whose
    // vtable is meant, because a different base of the same object has another table.
    const AnyFunction* vtable = *static_cast<const AnyFunction* const*>(object);
    // The call signature is built from the deduced argument types, and nothing checks it against
    // the real function. Callers therefore spell widths out, as in uint32_t{2}, and cast nullptr
    // to a typed pointer.
    return reinterpret_cast<Slot>(vtable[index])(object, args...);
}

using GetPlugin = int32_t (*)(KRT::PluginHost*, void**);

// Holds the loaded library and its entry point for the whole test process. The tests share one
// instance through get() and check getPlugin themselves before using it, because loading can fail.
struct LoadedPlugin {
    LoadedPlugin()
    {
        std::string error;
        library = zelk::platform::loadLibrary(std::filesystem::path(ZELK_BUILD_DIR) / kLibraryName, &error);
        // A constructor cannot use the ASSERT macros, which return from the enclosing function. A
        // failed load is only recorded here, and getPlugin stays null for the tests to stop on.
        EXPECT_NE(library, nullptr) << error;
        if (library != nullptr) {
            getPlugin = reinterpret_cast<GetPlugin>(zelk::platform::findSymbol(library, "_getPlugin"));
        }
        EXPECT_NE(getPlugin, nullptr);
    }
    // Never unloaded: the library's process-wide logger lives until the
    // process ends, and unloading would orphan it.
    static LoadedPlugin& get()
    {
        // The function-local static loads the library once, on first use. Holding a pointer rather
        // than an object means that no destructor runs at exit.
        static LoadedPlugin* loaded = new LoadedPlugin();
        return *loaded;
    }

    // Returns a plug-in with a reference count of 1, which the caller gives back through kRelease.
    // getPlugin must not be null; the tests assert that first.
    void* create(KRT::PluginHost* host)
    {
        void* plugin = reinterpret_cast<void*>(1);
        EXPECT_EQ(getPlugin(host, &plugin), 0);
        EXPECT_NE(plugin, nullptr);
        return plugin;
    }

    zelk::platform::LibraryHandle library = nullptr;
    GetPlugin getPlugin = nullptr;
};

// Slot numbers, as the host's headers would spell them.
enum PluginSlot { kDestroySelf = 0, kAddRef, kRelease, kRefCount, kReservedValue, kHost, kQueryInterface,
                  kDetectFormat, kFlush, kDecodeBuffer, kFindFrame };
// The order must match the vtable, since each name takes its number from its position: kCreate is
// 1, so kExtensionA is 3 and kGetProperty is 9. Inserting a name in the middle shifts all the
// later calls to wrong functions.
enum ComponentSlot { kCreate = 1, kDestroy, kExtensionA, kExtensionB, kExtensionC, kExtensionD, kExtensionE,
                     kGetPropertyNames, kGetProperty };
enum AttachSlot { kAttach = 1, kDetach };
enum PortSlot { kNotify = 1, kControl, kRequest, kOffer };

// Returns the interface pointer, or null if the identifier is refused. The pointer is borrowed:
// the tests query several times, and a single kRelease still brings the count to 0.
void* query(void* plugin, const char* id)
{
    HostId name(id);
    // Starts as a non-null marker, so a refusal passes the check below only if the plug-in itself
    // sets the pointer to null.
    void* out = reinterpret_cast<void*>(1);
    const int32_t result = callSlot<int32_t>(plugin, kQueryInterface, &name.id, &out);
    EXPECT_EQ(result == 0, out != nullptr) << (id ? id : "(null)");
    return result == 0 ? out : nullptr;
}

// Wraps the object pointer in a PropertyValue, the form in which kControl takes its argument. The
// value is a local, so it lives only for the duration of the call.
bool portControl(void* port, uint32_t code, const void* object)
{
    PropertyValue v = objectValue(object);
    return callSlot<uint8_t>(port, kControl, code, &v) != 0;
}

#if !defined(_WIN32)
TEST(PluginLibrary, ExportsOnlyGetPlugin)
{
    const std::string library = std::string(ZELK_BUILD_DIR) + "/" + kLibraryName;
    const std::set<std::string> names = zelk::test::definedDynamicSymbols(library);
    // An empty set means the symbol listing itself gave nothing, which is reported separately from
    // a wrong export list.
    ASSERT_FALSE(names.empty()) << "nm -D --defined-only listed nothing for " << library;
    EXPECT_EQ(names, std::set<std::string>{"_getPlugin"});
}
#endif

TEST(PluginLibrary, SharedLayouts)
{
    static_assert(sizeof(PropertyValue) == 16);
    const std::size_t word = sizeof(void*);
    TestBuffer b({}, 0, 0);
    // Offsets are measured from the MediaBuffer base, the address that an interface pointer holds,
    // and not from the start of TestBuffer, which could differ.
    const auto* base = reinterpret_cast<const char*>(static_cast<const KRT::MediaBuffer*>(&b));
    // 4, 44 and 48 on 32-bit targets.
    EXPECT_EQ(reinterpret_cast<const char*>(&b.size) - base, static_cast<std::ptrdiff_t>(word));
    // With 8-byte pointers this gives 8 + 40 = 48 for timestamp, and duration follows at 52.
    EXPECT_EQ(reinterpret_cast<const char*>(&b.timestamp) - base, static_cast<std::ptrdiff_t>(word + 40));
    EXPECT_EQ(reinterpret_cast<const char*>(&b.duration) - base, static_cast<std::ptrdiff_t>(word + 44));
    KRT::String<char> s;
    const auto* sb = reinterpret_cast<const char*>(&s);
    // The length takes up a full pointer-sized step: with 8-byte pointers it sits at 8 and the
    // allocator at 16.
    EXPECT_EQ(reinterpret_cast<const char*>(&s.length) - sb, static_cast<std::ptrdiff_t>(word));
    EXPECT_EQ(reinterpret_cast<const char*>(&s.allocator) - sb, static_cast<std::ptrdiff_t>(2 * word));
}

TEST(PluginLibrary, FrameworkStrings)
{
    auto* narrow = KRT::StandardAllocator<char>::shared();
    EXPECT_EQ(narrow, KRT::StandardAllocator<char>::shared()) << "one shared allocator per type";
    KRT::String<char> none(nullptr, narrow);
    KRT::String<char> empty("", narrow);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.length, 0);
    // A string made from null and one made from "" compare equal, although the first has no data
    // pointer at all.
    EXPECT_TRUE(none.equals(empty));
    KRT::String<char> text("krt", narrow);
    KRT::String<char> copy(text, narrow);
    // A copy has its own storage, so clearing it below leaves the source text alone.
    EXPECT_NE(copy.data, text.data);
    EXPECT_TRUE(copy.equals(text));
    EXPECT_FALSE(copy.equals(empty));
    copy.clear();
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_TRUE(copy.equals(none));
    // Two characters and a terminator: length counts only the two, yet the terminator is stored as
    // well and can be read at index 2.
    const unsigned short wideText[] = {'Z', 0x00E9, 0};
    KRT::String<unsigned short> wide(wideText, KRT::StandardAllocator<unsigned short>::shared());
    EXPECT_EQ(wide.length, 2);
    EXPECT_EQ(wide.data[1], 0x00E9);
    EXPECT_EQ(wide.data[2], 0);
    // A negative count has to be refused with an exception before it can turn into a huge unsigned
    // size.
    EXPECT_THROW(narrow->allocate(-1), std::bad_alloc);
}

TEST(PluginLibrary, PluginSlotsAndReferenceCounting)
{
    LoadedPlugin& lib = LoadedPlugin::get();
    ASSERT_NE(lib.getPlugin, nullptr);
    RecordingHost host;
    void* p = lib.create(&host);
    EXPECT_EQ(callSlot<int32_t>(p, kRefCount), 1);
    EXPECT_EQ(callSlot<int32_t>(p, kAddRef), 2);
    EXPECT_EQ(callSlot<int32_t>(p, kRelease), 1);
    EXPECT_EQ(callSlot<uint32_t>(p, kReservedValue), 0u);
    EXPECT_EQ(callSlot<KRT::PluginHost*>(p, kHost), &host);
    // Adding and dropping references is silent. The host hears something only when the last
    // reference goes, first "destroying" and then "destroyed".
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(callSlot<int32_t>(p, kRelease), 0);
    ASSERT_EQ(host.events.size(), 2u);
    // After the last release p serves only as an address to compare with; it must not be called
    // again.
    EXPECT_EQ(host.events[0], std::make_pair(std::string("destroying"), p));
    EXPECT_EQ(host.events[1], std::make_pair(std::string("destroyed"), p));

    // Slot 0 with the free flag destroys at once; the host hears nothing.
    RecordingHost quiet;
    void* q = lib.create(&quiet);
    // This ends the object whatever its count is, so q gets no kRelease afterwards.
    callSlot<void>(q, kDestroySelf, KRT::kDestroyFreeMemory);
    EXPECT_TRUE(quiet.events.empty());

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(lib.getPlugin(&host, nullptr), 0) << "no out pointer";
    EXPECT_EQ(lib.getPlugin(nullptr, &out), 0) << "a null host is kept, not called";
    ASSERT_NE(out, nullptr);
    // The last release has to work without a host to notify, since this plug-in was created with a
    // null one.
    EXPECT_EQ(callSlot<int32_t>(out, kRelease), 0);
}

TEST(PluginLibrary, QueryInterfaceAnswersThreeIdentifiers)
{
    LoadedPlugin& lib = LoadedPlugin::get();
    ASSERT_NE(lib.getPlugin, nullptr);
    RecordingHost host;
    void* p = lib.create(&host);
    struct Case {
        const char* id;
        bool found;
    };
    // Besides unrelated names, the list has near misses: one identifier a letter short and one
    // with a trailing dot. They show that the whole text must match, not just a prefix.
    const Case cases[] = {
        {"krt.interface.component", true},     {"krt.interface.transform", true},
        {"krt.component.transform", true},     {"krt.component.input", false},
        {"krt.interface.input", false},        {"krt.component.output.single", false},
        {"krt.component.output.multiple", false}, {"krt.component.output", false},
        {"krt.interface.output", false},       {"krt.interface.componen", false},
        {"krt.interface.component.", false},   {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(query(p, c.id) != nullptr, c.found) << (c.id ? c.id : "(null text)");
    }
    void* out = reinterpret_cast<void*>(1);
    // This passes no string object at all, unlike the null case in the table, where a string
    // object exists but has null text. The answer is the specific code 3, and the out pointer is
    // still cleared.
    EXPECT_EQ(callSlot<int32_t>(p, kQueryInterface, static_cast<const KRT::String<char>*>(nullptr), &out), 3);
    EXPECT_EQ(out, nullptr);
    // The transform interface carries the output interface one pointer further on.
    EXPECT_NE(query(p, "krt.interface.transform"), query(p, "krt.interface.component"));
    callSlot<int32_t>(p, kRelease);
}

TEST(PluginLibrary, ComponentAndAttachSlots)
{
    LoadedPlugin& lib = LoadedPlugin::get();
    ASSERT_NE(lib.getPlugin, nullptr);
    RecordingHost host;
    void* p = lib.create(&host);
    void* component = query(p, "krt.interface.component");
    void* inputIf = query(p, "krt.interface.transform");
    void* outputIf = static_cast<char*>(inputIf) + sizeof(void*);
    ASSERT_NE(component, nullptr);
    ASSERT_NE(inputIf, nullptr);

    // Creating with a null host is refused, and the refusal does not prevent a later create with a
    // real one.
    EXPECT_EQ(callSlot<uint8_t>(component, kCreate, static_cast<void*>(nullptr)), 0);
    EXPECT_EQ(callSlot<uint8_t>(component, kCreate, static_cast<void*>(&host)), 1);
    for (int slot : {kExtensionA, kExtensionB, kExtensionC, kExtensionD}) {
        EXPECT_EQ(callSlot<uint8_t>(component, slot, uintptr_t{1}, uintptr_t{2}), 1) << slot;
    }
    EXPECT_EQ(callSlot<uint8_t>(component, kExtensionE, uintptr_t{1}, uintptr_t{2}, uintptr_t{3}, uintptr_t{4},
                                uintptr_t{5}),
              0);
    NameList list;
    EXPECT_EQ(callSlot<uint8_t>(component, kGetPropertyNames, static_cast<KRT::PropertyNameList*>(&list)), 1);
    // The names are compared as an ordered list, so a change in the order of reporting fails as
    // well.
    EXPECT_EQ(list.names, (std::vector<std::string>{"InputFormat", "Name", "OutputFormat", "Type"}));
    PropertyValue v;
    EXPECT_EQ(callSlot<uint8_t>(component, kGetProperty, "Type", &v), 1);
    EXPECT_EQ(v.tag, KRT::TagString);
    EXPECT_STREQ(static_cast<const KRT::String<char>*>(v.pointer())->data, "Audio|Decoder|MP3");

    const KRT::FormatRecord floatFormat{3};
    // The interfaces and ports cross over: attaching through the input interface yields the Output
    // port, and attaching through the output interface yields the Input port. The detach calls
    // below follow the same pairing.
    void* outputPort = callSlot<void*>(inputIf, kAttach, int32_t{2}, &floatFormat, uintptr_t{0});
    void* inputPort = callSlot<void*>(outputIf, kAttach, int32_t{2}, &floatFormat, uintptr_t{0});
    ASSERT_NE(outputPort, nullptr);
    ASSERT_NE(inputPort, nullptr);
    EXPECT_NE(outputPort, inputPort);
    EXPECT_EQ(callSlot<uint8_t>(component, kGetProperty, "OutputFormat", &v), 1);
    // The 3 is the value from floatFormat, read back through the property after the attach.
    EXPECT_EQ(v.int32(), 3);
    EXPECT_EQ(callSlot<uint8_t>(inputIf, kDetach, inputPort), 0) << "detachInput removes only the Output port";
    EXPECT_EQ(callSlot<uint8_t>(outputIf, kDetach, outputPort), 0);
    EXPECT_EQ(callSlot<uint8_t>(inputIf, kDetach, outputPort), 1);
    EXPECT_EQ(callSlot<uint8_t>(outputIf, kDetach, inputPort), 1);
    EXPECT_EQ(callSlot<uint8_t>(component, kGetProperty, "InputFormat", &v), 1);
    // Once its port is detached, the format property reads -1 instead of the last attached value.
    EXPECT_EQ(v.int32(), -1);
    EXPECT_EQ(callSlot<uint8_t>(component, kDestroy), 1);
    callSlot<int32_t>(p, kRelease);
}

// A host in C: every call through a slot, a whole stream decoded.
TEST(PluginLibrary, StreamThroughRawSlots)
{
    LoadedPlugin& lib = LoadedPlugin::get();
    ASSERT_NE(lib.getPlugin, nullptr);
    const std::vector<uint8_t> stream = loadFixture("tone-44k-joint.mp3");
    const std::vector<int16_t> reference = decodeStream(stream, 4096);

    // Declared before the upstream and the allocator, which take it by reference, so it is
    // destroyed after them.
    Ledger ledger;
    ScriptedUpstream upstream(ledger);
    ScriptedDownstream downstream;
    ScriptedAllocator allocator(ledger);
    RecordingHost host;
    void* p = lib.create(&host);
    void* component = query(p, "krt.interface.component");
    void* inputIf = query(p, "krt.interface.transform");
    void* outputIf = static_cast<char*>(inputIf) + sizeof(void*);
    ASSERT_EQ(callSlot<uint8_t>(component, kCreate, static_cast<void*>(&host)), 1);
    const KRT::FormatRecord pcm16{1};
    void* out = callSlot<void*>(inputIf, kAttach, int32_t{2}, &pcm16, uintptr_t{0});
    void* in = callSlot<void*>(outputIf, kAttach, int32_t{2}, &pcm16, uintptr_t{0});
    ASSERT_TRUE(portControl(in, KRT::CONTROL_CONNECT, &upstream));
    ASSERT_TRUE(portControl(in, KRT::CONTROL_SET_ALLOCATOR, &allocator));
    ASSERT_TRUE(portControl(out, KRT::CONTROL_CONNECT, &downstream));
    upstream.pushChunks(stream, 1000, 0, 10);

    int attempts = 0;
    // A zero answer means the plug-in is not ready yet, so the call is repeated. The counter holds
    // failed calls: up to 19 failures followed by a success pass, while 20 fail the assertion
    // below.
    while (callSlot<uint8_t>(out, kNotify, KRT::NOTIFY_PREPARE, uintptr_t{0}) == 0 && attempts < 20) {
        ++attempts;
    }
    ASSERT_LT(attempts, 20);
    EXPECT_EQ(downstream.offeredRate, 44100);

    PropertyValue v;
    EXPECT_EQ(callSlot<uint8_t>(in, kRequest, KRT::REQUEST_BUFFER, &v), 0) << "the Input port gives nothing";
    EXPECT_EQ(callSlot<uint8_t>(in, kOffer, KRT::OFFER_AUDIO_PROPERTIES, &v), 0);
    EXPECT_EQ(callSlot<uint8_t>(out, kOffer, KRT::OFFER_AUDIO_PROPERTIES, &v), 0);
    std::vector<int16_t> decoded;
    std::vector<TestBuffer*> buffers;
    // A refused request counts as idle only when the upstream queue is empty, because while data
    // is pending the plug-in may just need another call. A delivered buffer resets the count,
    // eight idle refusals end the loop, and the limit of 1000 stops a plug-in that never settles.
    for (int idle = 0, i = 0; idle < 8 && i < 1000; ++i) {
        PropertyValue got;
        if (callSlot<uint8_t>(out, kRequest, KRT::REQUEST_BUFFER, &got) == 0) {
            idle += upstream.pending.empty() ? 1 : 0;
            continue;
        }
        idle = 0;
        // The cast from a plain pointer is unchecked and relies on the delivered buffer being the
        // test's own TestBuffer.
        auto* b = static_cast<TestBuffer*>(got.pointer());
        buffers.push_back(b);
        const auto s = b->samples16();
        decoded.insert(decoded.end(), s.begin(), s.end());
    }
    // The sample count must match over the whole stream, while the loop below compares values only
    // from index 8820 on.
    ASSERT_EQ(decoded.size(), reference.size());
    for (std::size_t i = 8820; i < decoded.size(); ++i) {
        ASSERT_EQ(decoded[i], reference[i]) << i;
    }
    EXPECT_TRUE(portControl(in, KRT::CONTROL_FLUSH, nullptr));
    EXPECT_EQ(callSlot<uint8_t>(component, kDestroy), 1);
    EXPECT_EQ(callSlot<int32_t>(p, kRelease), 0);
    // The buffers are released only after the plug-in is gone, so a delivered buffer has to stay
    // valid without it.
    for (TestBuffer* b : buffers) {
        b->release();
    }
    // Chunks that were never sent still belong to the upstream and must be given back before the
    // ledger is checked, or they would count as leaks.
    upstream.releaseUnsent();
    ledger.expectBalanced();
}

// The four hooks after Plugin's slots: detectFormat, flush, decodeBuffer, findFrame.
TEST(PluginLibrary, HookSlots)
{
    LoadedPlugin& lib = LoadedPlugin::get();
    ASSERT_NE(lib.getPlugin, nullptr);
    const std::vector<uint8_t> stream = loadFixture("tone-44k-joint.mp3");
    const auto frames = splitFrames(stream);
    ASSERT_FALSE(frames.empty());

    Ledger ledger;
    ScriptedUpstream upstream(ledger);
    ScriptedDownstream downstream;
    RecordingHost host;
    void* p = lib.create(&host);
    void* inputIf = query(p, "krt.interface.transform");
    void* outputIf = static_cast<char*>(inputIf) + sizeof(void*);
    const KRT::FormatRecord pcm16{1};
    void* out = callSlot<void*>(inputIf, kAttach, int32_t{2}, &pcm16, uintptr_t{0});
    void* in = callSlot<void*>(outputIf, kAttach, int32_t{2}, &pcm16, uintptr_t{0});
    ASSERT_TRUE(portControl(in, KRT::CONTROL_CONNECT, &upstream));
    ASSERT_TRUE(portControl(out, KRT::CONTROL_CONNECT, &downstream));

    EXPECT_EQ(callSlot<uint8_t>(p, kFlush), 1) << "flush before negotiation";
    int32_t r = 0, c = 0, s = 0, l = 0, t = 0;
    const uint8_t* data = stream.data();
    // Getting data itself back means the frame was found at offset 0. The length stored in l is
    // kept for the decodeBuffer call further down.
    EXPECT_EQ(callSlot<const uint8_t*>(p, kFindFrame, data, uint32_t{100}, &r, &c, &s, &l, &t), data);
    EXPECT_EQ(l, static_cast<int32_t>(frames[0].size()));

    // With nothing queued, NOTIFY_PREPARE only queues the stream; the hook
    // itself then negotiates.
    upstream.push(stream, 0, 230);
    EXPECT_EQ(callSlot<uint8_t>(in, kNotify, KRT::NOTIFY_PREPARE, uintptr_t{0}), 0);
    EXPECT_EQ(downstream.offers, 0);
    // Cleared so that the values checked next must come from detectFormat and not from findFrame.
    // l is left alone because detectFormat does not report a length.
    r = c = s = t = 0;
    EXPECT_EQ(callSlot<uint8_t>(p, kDetectFormat, &r, &c, &s, &t, uint32_t{2}), 1);
    // The count goes from 0 to 1, which shows that the hook made the offer to the downstream
    // itself.
    EXPECT_EQ(downstream.offers, 1);
    EXPECT_EQ(r, 44100);
    // A frame of 1152 samples at 44100 Hz lasts 26.12 ms, which is 26 in whole milliseconds.
    EXPECT_EQ(t, 26);

    // Both blocks are big enough, so the library never reallocates memory of
    // this module (whose heap may differ from its own on Windows).
    KRT::ByteBuffer frameIn = {};
    KRT::ByteBuffer pcmOut = {};
    // Room for exactly one decoded frame: 1152 samples times 2 channels times 2 bytes is 4608.
    ASSERT_TRUE(pcmOut.grow(4608));
    ASSERT_TRUE(frameIn.grow(static_cast<uint32_t>(frames[0].size())));
    std::memcpy(frameIn.data, frames[0].data(), frames[0].size());
    // The memcpy does not touch the bookkeeping, so the number of valid bytes is set by hand.
    frameIn.used = static_cast<uint32_t>(frames[0].size());
    EXPECT_EQ(callSlot<uint8_t>(p, kDecodeBuffer, r, c, s, l, t, uint32_t{2}, &frameIn, &pcmOut), 1);
    EXPECT_EQ(pcmOut.size, 4608u);
    EXPECT_EQ(callSlot<uint8_t>(p, kFlush), 1);
    // Both blocks were allocated by this module and are released here too, so no memory crosses
    // between the two heaps.
    frameIn.release();
    pcmOut.release();

    void* component = query(p, "krt.interface.component");
    EXPECT_EQ(callSlot<uint8_t>(component, kDestroy), 1);
    EXPECT_EQ(callSlot<int32_t>(p, kRelease), 0);
    upstream.releaseUnsent();
    ledger.expectBalanced();
}

}  // namespace
