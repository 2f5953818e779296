// Every heap request of the plug-in made to fail, one at a time. This
// executable replaces the global operator new and delete and wraps calloc,
// malloc, realloc and free at link time (plugin_tests.cmake), so everything
// linked in (component, framework, engine, logger) and the standard library's
// containers go through the counters below. One run creates the component
// through _getPlugin, queries it, creates, attaches, connects, negotiates and
// decodes a short stream to the end, then tears it down; the sweep repeats the
// run with request N failing, for every N from 1 to the number of requests a
// clean run makes, in 16-bit and in float.
//
// Each run must end without a crash, with every host buffer released exactly
// once and unlocked, no heap block of the run left behind, and the outcome the
// failure allows: no component (and result 0) when its memory is refused, a
// component that never negotiates without an engine, at most the one frame in
// flight lost when a decoding block cannot grow, and never an exception: every
// slot answers a failure with its failure value (a host written in C could
// not catch one).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "component/logger.h"
#include "framework/interfaces.h"
#include "framework/string.h"
#include "support/vectors.h"

extern "C" {
int32_t _getPlugin(KRT::PluginHost* host, KRT::Plugin** out);
void* __real_calloc(size_t count, size_t size);
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
}

namespace {

// ---------------------------------------------------------------------------
// The heap, counted while armed.

struct Heap {
    bool armed = false;
    int paused = 0;          // the host's own work is not the plug-in's
    uint64_t requests = 0;
    uint64_t failAt = 0;     // 0: none fails
    uint64_t failures = 0;
};
Heap heap;

// Blocks handed out while armed and not yet returned; a fixed table, so
// keeping it needs no heap.
constexpr std::size_t kSlots = 1u << 16;
void* live[kSlots];
std::size_t liveCount = 0;
void* const kGone = reinterpret_cast<void*>(1);

std::size_t slotOf(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kSlots; }

void track(void* p)
{
    if (!heap.armed || heap.paused != 0 || p == nullptr) return;
    for (std::size_t i = slotOf(p);; i = (i + 1) % kSlots) {
        if (live[i] == nullptr || live[i] == kGone) {
            live[i] = p;
            ++liveCount;
            return;
        }
    }
}

void untrack(void* p)
{
    if (p == nullptr || liveCount == 0) return;
    for (std::size_t i = slotOf(p), n = 0; live[i] != nullptr && n < kSlots; i = (i + 1) % kSlots, ++n) {
        if (live[i] == p) {
            live[i] = kGone;
            --liveCount;
            return;
        }
    }
}

void clearTracking()
{
    std::memset(live, 0, sizeof live);
    liveCount = 0;
}

bool failsNow()
{
    if (!heap.armed || heap.paused != 0) return false;
    ++heap.requests;
    if (heap.requests != heap.failAt) return false;
    ++heap.failures;
    return true;
}

void* allocate(std::size_t size)
{
    if (failsNow()) return nullptr;
    void* p = __real_malloc(size == 0 ? 1 : size);
    track(p);
    return p;
}

void release(void* p)
{
    untrack(p);
    __real_free(p);
}

// Pauses the counting while the host does its own work.
struct HostSide {
    HostSide() { ++heap.paused; }
    ~HostSide() { --heap.paused; }
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
};

}  // namespace

void* operator new(std::size_t size)
{
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

extern "C" {
void* __wrap_malloc(size_t size)
{
    if (failsNow()) return nullptr;
    void* p = __real_malloc(size);
    track(p);
    return p;
}
void* __wrap_calloc(size_t count, size_t size)
{
    if (failsNow()) return nullptr;
    void* p = __real_calloc(count, size);
    track(p);
    return p;
}
void* __wrap_realloc(void* block, size_t size)
{
    if (failsNow()) return nullptr;
    void* p = __real_realloc(block, size);
    if (p != nullptr) {
        untrack(block);
        track(p);
    }
    return p;
}
void __wrap_free(void* block) { release(block); }
}

namespace {

// ---------------------------------------------------------------------------
// A host that needs no heap while the plug-in runs: input buffers made
// beforehand, output buffers from a fixed pool.

class Buffer final : public KRT::MediaBuffer {
public:
    void destroySelf(unsigned) override { ++misuse; }
    int32_t addRef() override { return ++references; }
    int32_t release() override
    {
        if (references <= 0) {
            ++misuse;
            return 0;
        }
        ++releases;
        return --references;
    }
    uint8_t* lock() override
    {
        ++locks;
        return bytes;
    }
    void unlock() override { ++unlocks; }

    uint8_t bytes[9216] = {};
    int32_t references = 1;
    int releases = 0;
    int locks = 0;
    int unlocks = 0;
    int misuse = 0;
};

struct Books {
    std::vector<Buffer> inputs;
    std::vector<Buffer> outputs;  // the allocator's pool
    std::size_t nextInput = 0;
    std::size_t nextOutput = 0;

    bool inputGivenBackUnread() const
    {
        for (std::size_t i = 0; i < nextInput; ++i) {
            if (inputs[i].locks == 0 && inputs[i].releases == 1) return true;
        }
        return false;
    }

    // Every buffer that left the host came back exactly once and unlocked.
    void expectBalanced(const char* what) const
    {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Buffer& b = inputs[i];
            EXPECT_EQ(b.misuse, 0) << what << ": input " << i;
            EXPECT_EQ(b.locks, b.unlocks) << what << ": input " << i << " left locked";
            EXPECT_EQ(b.references, 0) << what << ": input " << i << " never released";
        }
        for (std::size_t i = 0; i < nextOutput; ++i) {
            const Buffer& b = outputs[i];
            EXPECT_EQ(b.misuse, 0) << what << ": output " << i;
            EXPECT_EQ(b.locks, b.unlocks) << what << ": output " << i << " left locked";
            EXPECT_EQ(b.references, 0) << what << ": output " << i << " never released";
        }
    }
};

class Upstream final : public KRT::PortInterface {
public:
    explicit Upstream(Books& books) : books_(books) {}
    void destroySelf(unsigned) override {}
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        HostSide host;
        if (code != KRT::REQUEST_BUFFER || books_.nextInput == books_.inputs.size()) return false;
        value->setPointer(static_cast<KRT::MediaBuffer*>(&books_.inputs[books_.nextInput++]));
        return true;
    }
    bool offer(uint32_t, KRT::PropertyValue*) override { return false; }

private:
    Books& books_;
};

class Downstream final : public KRT::PortInterface {
public:
    void destroySelf(unsigned) override {}
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t, KRT::PropertyValue*) override { return false; }
    bool offer(uint32_t code, KRT::PropertyValue*) override
    {
        accepted = code == KRT::OFFER_AUDIO_PROPERTIES;
        return accepted;
    }
    bool accepted = false;
};

class Allocator final : public KRT::BufferAllocator {
public:
    explicit Allocator(Books& books) : books_(books) {}
    void destroySelf(unsigned) override {}
    int32_t addRef() override { return 1; }
    int32_t release() override { return 1; }
    KRT::MediaBuffer* allocate(uint32_t size, uint32_t, uint32_t) override
    {
        HostSide host;
        if (size > sizeof(Buffer::bytes) || books_.nextOutput == books_.outputs.size()) return nullptr;
        return &books_.outputs[books_.nextOutput++];
    }

private:
    Books& books_;
};

class Host final : public KRT::PluginHost {
public:
    void destroySelf(unsigned) override {}
    void pluginDestroying(KRT::Plugin*) override { ++destroying; }
    void pluginDestroyed(void*) override { ++destroyed; }
    int destroying = 0;
    int destroyed = 0;
};

KRT::PropertyValue objectValue(const void* object)
{
    KRT::PropertyValue value;
    value.tag = KRT::TagObject;
    value.setPointer(object);
    return value;
}

// What one run saw; filled without touching the heap.
struct Outcome {
    int32_t result = -1;
    bool component = false;
    bool threw = false;
    bool negotiated = false;
    int outputs = 0;
    int destroying = 0;
    int destroyed = 0;
    int32_t lastRelease = -1;
};

// Request N fails (0: none). The stream is cut into input buffers of chunk
// bytes beforehand.
Outcome runOnce(const std::vector<uint8_t>& stream, std::size_t chunk, int32_t outputFormatValue, uint64_t failAt,
                Books& books)
{
    books = Books{};
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        Buffer& b = books.inputs.emplace_back();
        const std::size_t n = std::min<std::size_t>(chunk, stream.size() - at);
        std::memcpy(b.bytes, stream.data() + at, n);
        b.size = static_cast<uint32_t>(n);
        b.timestamp = static_cast<uint32_t>(at / 16);  // 128 kbit/s
        b.duration = static_cast<uint32_t>(n / 16);
    }
    books.outputs.resize(64);
    Host host;
    Upstream upstream(books);
    Downstream downstream;
    Allocator allocator(books);
    KRT::String<char> componentId;
    componentId.data = const_cast<char*>(KRT::kIdInterfaceComponentText);
    componentId.length = static_cast<int32_t>(std::strlen(KRT::kIdInterfaceComponentText));
    KRT::String<char> transformId;
    transformId.data = const_cast<char*>(KRT::kIdInterfaceTransformText);
    transformId.length = static_cast<int32_t>(std::strlen(KRT::kIdInterfaceTransformText));
    KRT::FormatRecord inputFormat{0};
    KRT::FormatRecord outputFormat{outputFormatValue};

    Outcome out;
    clearTracking();
    heap.requests = 0;
    heap.failures = 0;
    heap.failAt = failAt;
    heap.armed = true;

    KRT::Plugin* plugin = reinterpret_cast<KRT::Plugin*>(uintptr_t{1});
    out.result = _getPlugin(&host, &plugin);
    out.component = plugin != nullptr;
    if (plugin != nullptr) {
        void* c = nullptr;
        void* t = nullptr;
        KRT::ComponentInterface* component = nullptr;
        KRT::TransformInterface* transform = nullptr;
        KRT::PortInterface* input = nullptr;
        KRT::PortInterface* output = nullptr;
        bool created = false;
        try {
            if (plugin->queryInterface(&componentId, &c) == KRT::kInterfaceFound) {
                component = static_cast<KRT::ComponentInterface*>(c);
            }
            if (plugin->queryInterface(&transformId, &t) == KRT::kInterfaceFound) {
                transform = static_cast<KRT::TransformInterface*>(t);
            }
            created = component != nullptr && component->create(&host);
            if (created && transform != nullptr) {
                input = static_cast<KRT::OutputInterface*>(transform)->attachOutput(2, &inputFormat, 0);
                output = static_cast<KRT::InputInterface*>(transform)->attachInput(2, &outputFormat, 0);
            }
            if (input != nullptr && output != nullptr) {
                KRT::PropertyValue up = objectValue(static_cast<KRT::PortInterface*>(&upstream));
                KRT::PropertyValue down = objectValue(static_cast<KRT::PortInterface*>(&downstream));
                KRT::PropertyValue alloc = objectValue(static_cast<KRT::BufferAllocator*>(&allocator));
                input->control(KRT::CONTROL_CONNECT, &up);
                output->control(KRT::CONTROL_CONNECT, &down);
                input->control(KRT::CONTROL_SET_ALLOCATOR, &alloc);
                for (int i = 0; i < 400 && !out.negotiated; ++i) out.negotiated = input->notify(KRT::NOTIFY_PREPARE, 0);
                for (int idle = 0, i = 0; out.negotiated && idle < 8 && i < 1000; ++i) {
                    KRT::PropertyValue value;
                    if (output->request(KRT::REQUEST_BUFFER, &value)) {
                        auto* buffer = static_cast<KRT::MediaBuffer*>(value.pointer());
                        ++out.outputs;
                        HostSide hostSide;
                        buffer->release();
                        idle = 0;
                    } else if (books.nextInput == books.inputs.size()) {
                        ++idle;
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            out.threw = true;
        }
        // Teardown as a host does it, whatever happened before.
        try {
            if (created) component->destroy();
            if (output != nullptr) static_cast<KRT::InputInterface*>(transform)->detachInput(output);
            if (input != nullptr) static_cast<KRT::OutputInterface*>(transform)->detachOutput(input);
        } catch (const std::bad_alloc&) {
            out.threw = true;
        }
        out.lastRelease = plugin->release();
    }
    out.destroying = host.destroying;
    out.destroyed = host.destroyed;
    heap.armed = false;
    // Buffers the plug-in never asked for still hold the host's reference.
    for (std::size_t i = books.nextInput; i < books.inputs.size(); ++i) books.inputs[i].release();
    return out;
}

std::vector<uint8_t> shortStream()
{
    auto bytes = zelk::test::loadFile(std::filesystem::path(ZELK_SOURCE_DIR) / "tests/plugin/data/tone-44k-crc.mp3");
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<uint8_t>{});
}

}  // namespace

TEST(PluginAllocationFailure, EveryRequestFailsOnceInTurn)
{
    const std::vector<uint8_t> stream = shortStream();
    ASSERT_FALSE(stream.empty());
    // Buffers of 20 bytes make the input queue grow while frames are joined and gathered.
    const std::pair<int32_t, std::size_t> cases[] = {{1, 700}, {3, 700}, {1, 20}};
    for (const auto& [format, chunk] : cases) {
        const std::string label = std::string(format == 1 ? "16-bit" : "float") + ", input buffers of " +
                                  std::to_string(chunk) + " bytes";
        SCOPED_TRACE(label);
        // The C++ runtime's exception state of this thread is made at its first
        // throw; with MinGW's emulated thread-local storage those are two heap
        // blocks kept for the thread's life. Made here, before the counting.
        try {
            throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
        }
        Books books;
        runOnce(stream, chunk, format, 0, books);  // the process-wide logger exists from here on
        const Outcome clean = runOnce(stream, chunk, format, 0, books);
        const uint64_t requests = heap.requests;
        ASSERT_TRUE(clean.component && clean.negotiated && !clean.threw);
        ASSERT_GT(clean.outputs, 2);
        ASSERT_EQ(liveCount, 0u) << "a clean run left heap blocks behind";
        books.expectBalanced("clean run");
        std::printf("%s: %llu heap requests in a run, %d outputs\n", label.c_str(),
                    static_cast<unsigned long long>(requests), clean.outputs);

        int noComponent = 0, threw = 0, notNegotiated = 0, framesLost = 0, inputsLost = 0;
        for (uint64_t n = 1; n <= requests; ++n) {
            const Outcome o = runOnce(stream, chunk, format, n, books);
            noComponent += o.component ? 0 : 1;
            threw += o.threw ? 1 : 0;
            notNegotiated += o.component && !o.threw && !o.negotiated ? 1 : 0;
            framesLost += o.negotiated && !o.threw ? clean.outputs - o.outputs : 0;
            inputsLost += books.inputGivenBackUnread() ? 1 : 0;
            const std::string what = "request " + std::to_string(n) + " failing";
            SCOPED_TRACE(what);
            ASSERT_EQ(heap.failures, 1u);
            EXPECT_EQ(o.result, 0);
            EXPECT_FALSE(o.threw) << "an exception reached the host";
            EXPECT_EQ(liveCount, 0u) << "heap blocks left behind";
            books.expectBalanced(what.c_str());
            if (!o.component) continue;  // its memory was refused: nothing else to see
            EXPECT_EQ(o.lastRelease, 0);
            EXPECT_EQ(o.destroying, 1);
            EXPECT_EQ(o.destroyed, 1);
            EXPECT_LE(o.outputs, clean.outputs);
            // A block that cannot grow costs the frame in flight. An input
            // buffer the queue cannot take is given back unread; the frames its
            // bytes belong to, or whose bit reservoir they hold, are lost.
            if (!o.threw && o.negotiated && !books.inputGivenBackUnread()) {
                EXPECT_GE(o.outputs, clean.outputs - 1);
            }
            if (::testing::Test::HasFailure()) return;
        }
        std::printf("  failing each: no component %d, bad_alloc to the host %d, no format %d, input buffer given back %d,"
                    " frames lost %d\n", noComponent, threw, notNegotiated, inputsLost, framesLost);
    }
}

// The logger's first creation, refused at each of its own requests: the log
// site goes on silently, a later call makes the logger, nothing leaks. Each
// case runs in a child process, the only way to have a first use again.
TEST(PluginAllocationFailure, LoggerFirstUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("request " + std::to_string(n) + " failing");
        EXPECT_EXIT(
            {
                try {  // this thread's exception state first, as in the sweep
                    throw std::bad_alloc();
                } catch (const std::bad_alloc&) {
                }
                clearTracking();
                heap.requests = 0;
                heap.failAt = n;
                heap.armed = true;
                KRT::Logger* first = KRT::Logger::instance();
                heap.armed = false;
                const bool refused = heap.failures == 1 && first == nullptr;
                KRT::Logger* second = KRT::Logger::instance();
                // Either the Logger itself was refused (and nothing of it stayed),
                // or it exists and holds every block the run left.
                const bool ok = second != nullptr && (refused ? liveCount == 0 : first == second);
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
