// Test support: a scripted host for plug-in components. An upstream port that
// hands out chosen buffers, a downstream port that accepts or refuses the
// offer, an allocator that can fail, media buffers that count references and
// locks (the ledger checks every buffer is released exactly once and every
// lock is undone), a PluginHost that records its notifications, and the frame
// and stream helpers the plug-in tests share. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component/frame_probe.h"
#include "framework/interfaces.h"
#include "support/vectors.h"

namespace zelk::test {

class TestBuffer final : public KRT::MediaBuffer {
public:
    TestBuffer(std::vector<uint8_t> content, uint32_t start, uint32_t length) : bytes(std::move(content))
    {
        size = static_cast<uint32_t>(bytes.size());
        timestamp = start;
        duration = length;
    }
    void destroySelf(unsigned) override {}
    int32_t addRef() override { return ++references; }
    int32_t release() override
    {
        if (references <= 0) {
            ++overReleases;
            return 0;
        }
        ++releases;
        return --references;
    }
    uint8_t* lock() override
    {
        ++locks;
        return bytes.data();
    }
    void unlock() override { ++unlocks; }

    std::vector<int16_t> samples16() const
    {
        std::vector<int16_t> out(size / 2);
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
        return out;
    }
    std::vector<float> samplesFloat() const
    {
        std::vector<float> out(size / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }

    std::vector<uint8_t> bytes;
    int32_t references = 1;
    int releases = 0;
    int overReleases = 0;
    int locks = 0;
    int unlocks = 0;
};

// Owns every buffer of a test, input and output alike.
class Ledger {
public:
    TestBuffer* make(std::vector<uint8_t> bytes, uint32_t timestamp = 0, uint32_t duration = 0)
    {
        buffers.push_back(std::make_unique<TestBuffer>(std::move(bytes), timestamp, duration));
        return buffers.back().get();
    }

    // Every buffer released exactly once (no reference left, none too many)
    // and unlocked as often as locked.
    void expectBalanced() const
    {
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const TestBuffer& b = *buffers[i];
            EXPECT_EQ(b.references, 0) << "buffer " << i << " still referenced";
            EXPECT_EQ(b.releases, 1) << "buffer " << i;
            EXPECT_EQ(b.overReleases, 0) << "buffer " << i << " released once too often";
            EXPECT_EQ(b.locks, b.unlocks) << "buffer " << i << " left locked";
        }
    }

    std::vector<std::unique_ptr<TestBuffer>> buffers;
};

class ScriptedUpstream final : public KRT::PortInterface {
public:
    explicit ScriptedUpstream(Ledger& ledger) : ledger(ledger) {}
    void destroySelf(unsigned) override {}
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        ++requests;
        if (code != KRT::REQUEST_BUFFER || pending.empty()) {
            return false;
        }
        value->setPointer(pending.front());
        pending.pop_front();
        return true;
    }
    bool offer(uint32_t, KRT::PropertyValue*) override { return false; }

    TestBuffer* push(std::vector<uint8_t> bytes, uint32_t timestamp = 0, uint32_t duration = 0)
    {
        TestBuffer* b = ledger.make(std::move(bytes), timestamp, duration);
        pending.push_back(b);
        return b;
    }

    // Splits a stream into buffers of chunk bytes with contiguous timestamps
    // of msPerChunk each, starting at start.
    void pushChunks(const std::vector<uint8_t>& stream, std::size_t chunk, uint32_t start = 0, uint32_t msPerChunk = 0)
    {
        uint32_t t = start;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            push(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(at + n)),
                 t, msPerChunk);
            t += msPerChunk;
        }
    }

    // Buffers never handed out still hold the host's reference.
    void releaseUnsent()
    {
        for (TestBuffer* b : pending) {
            b->release();
        }
        pending.clear();
    }

    Ledger& ledger;
    std::deque<TestBuffer*> pending;
    int requests = 0;
};

class ScriptedDownstream final : public KRT::PortInterface {
public:
    void destroySelf(unsigned) override {}
    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        if (code == KRT::REQUEST_PEER_HINT) {
            ++hintRequests;
            if (answerHint) {
                value->setInt32(hint);
            }
            return answerHint;
        }
        return false;
    }
    bool offer(uint32_t code, KRT::PropertyValue* value) override
    {
        ++offers;
        if (code != KRT::OFFER_AUDIO_PROPERTIES || value->tag != KRT::TagObject) {
            return false;
        }
        const auto* p = static_cast<const KRT::AudioProperties*>(value->pointer());
        offeredRate = p->sampleRate;
        offeredChannels = p->channels;
        offeredBits = p->bitsPerSample;
        return accept;
    }

    bool accept = true;
    bool answerHint = true;
    int32_t hint = 7;
    int offers = 0;
    int hintRequests = 0;
    int32_t offeredRate = 0;
    int32_t offeredChannels = 0;
    int32_t offeredBits = 0;
};

class ScriptedAllocator final : public KRT::BufferAllocator {
public:
    explicit ScriptedAllocator(Ledger& ledger) : ledger(ledger) {}
    void destroySelf(unsigned) override {}
    int32_t addRef() override { return 1; }
    int32_t release() override { return 1; }
    KRT::MediaBuffer* allocate(uint32_t size, uint32_t a, uint32_t b) override
    {
        ++calls;
        EXPECT_EQ(a, 1u);
        EXPECT_EQ(b, 1u);
        if (failing) {
            return nullptr;
        }
        return ledger.make(std::vector<uint8_t>(size, 0xEE));
    }

    Ledger& ledger;
    bool failing = false;
    int calls = 0;
};

class RecordingHost final : public KRT::PluginHost {
public:
    void destroySelf(unsigned) override {}
    void pluginDestroying(KRT::Plugin* plugin) override { events.emplace_back("destroying", plugin); }
    void pluginDestroyed(void* address) override { events.emplace_back("destroyed", address); }

    std::vector<std::pair<std::string, void*>> events;
};

class NameList final : public KRT::PropertyNameList {
public:
    void destroySelf(unsigned) override {}
    void append(const char* name) override { names.emplace_back(name); }

    std::vector<std::string> names;
};

// A host's identifier string, built by hand as a C host would: no allocator,
// so nothing is freed.
struct HostId {
    explicit HostId(const char* text)
    {
        id.data = const_cast<char*>(text);
        id.length = text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0;
    }
    KRT::String<char> id;
};

inline KRT::PropertyValue objectValue(const void* object, uint8_t tag = KRT::TagObject)
{
    KRT::PropertyValue v;
    v.tag = tag;
    v.setPointer(object);
    return v;
}

// A component wired into the scripted host: ports attached with the given
// output format value, both neighbours connected, the allocator set.
// Component is ZelkMP3Decode or a test transform built on AudioTransform.
template <typename Component>
struct Rig {
    explicit Rig(int32_t outputFormatValue = 1) : outputFormat{outputFormatValue}
    {
        component = new Component(&host);
        EXPECT_TRUE(component->create(&host));
        input = component->attachOutput(2, &inputFormat, 0);
        output = component->attachInput(2, &outputFormat, 0);
        KRT::PropertyValue up = objectValue(&upstream);
        KRT::PropertyValue down = objectValue(&downstream);
        KRT::PropertyValue alloc = objectValue(&allocator);
        EXPECT_TRUE(input->control(KRT::CONTROL_CONNECT, &up));
        EXPECT_TRUE(input->control(KRT::CONTROL_SET_ALLOCATOR, &alloc));
        EXPECT_TRUE(output->control(KRT::CONTROL_CONNECT, &down));
    }

    ~Rig() { shutDown(); }

    // Negotiates until ready or until the upstream has nothing left.
    bool negotiate(int attempts = 64)
    {
        for (int i = 0; i < attempts; ++i) {
            if (input->notify(KRT::NOTIFY_PREPARE, 0)) {
                return true;
            }
        }
        return false;
    }

    // One REQUEST_BUFFER; the buffer (kept for the test) or null.
    TestBuffer* pull()
    {
        KRT::PropertyValue v;
        if (!output->request(KRT::REQUEST_BUFFER, &v)) {
            return nullptr;
        }
        auto* b = static_cast<TestBuffer*>(v.pointer());
        received.push_back(b);
        return b;
    }

    // Pulls until the upstream is empty and requests keep yielding nothing
    // (a request may also end by dropping bytes, so one empty answer is not the end).
    std::vector<TestBuffer*> pullAll(int limit = 100000)
    {
        std::vector<TestBuffer*> out;
        int idle = 0;
        for (int i = 0; i < limit && idle < 8; ++i) {
            TestBuffer* b = pull();
            if (b != nullptr) {
                out.push_back(b);
                idle = 0;
            } else if (upstream.pending.empty()) {
                ++idle;
            }
        }
        return out;
    }

    void shutDown()
    {
        if (component == nullptr) {
            return;
        }
        component->destroy();
        component->release();
        component = nullptr;
        upstream.releaseUnsent();
        for (TestBuffer* b : received) {
            b->release();
        }
        received.clear();
        ledger.expectBalanced();
    }

    Ledger ledger;
    ScriptedUpstream upstream{ledger};
    ScriptedDownstream downstream;
    ScriptedAllocator allocator{ledger};
    RecordingHost host;
    KRT::FormatRecord inputFormat{0};
    KRT::FormatRecord outputFormat;
    Component* component = nullptr;
    KRT::PortInterface* input = nullptr;
    KRT::PortInterface* output = nullptr;
    std::vector<TestBuffer*> received;
};

// Frames of a stream, cut at the headers the probe accepts one frame length
// apart (anything between frames is skipped).
inline std::vector<std::vector<uint8_t>> splitFrames(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> frames;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        int32_t length = 0;
        if (KRT::probeHeader(stream.data() + at, static_cast<uint32_t>(stream.size() - at), nullptr, nullptr,
                             nullptr, &length, nullptr) &&
            at + static_cast<std::size_t>(length) <= stream.size()) {
            frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += static_cast<std::size_t>(length);
        } else {
            ++at;
        }
    }
    return frames;
}

inline std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A frame of the given header with a zero payload: enough for the probe and
// the processing loop, not decodable audio.
inline std::vector<uint8_t> blankFrame(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    const uint8_t header[4] = {b0, b1, b2, b3};
    int32_t length = 0;
    EXPECT_TRUE(KRT::probeHeader(header, 4, nullptr, nullptr, nullptr, &length, nullptr));
    std::vector<uint8_t> frame(static_cast<std::size_t>(length), 0);
    std::memcpy(frame.data(), header, 4);
    return frame;
}

inline std::filesystem::path fixture(const char* name)
{
    return std::filesystem::path(ZELK_SOURCE_DIR) / "tests/plugin/data" / name;
}

inline std::vector<uint8_t> loadFixture(const char* name)
{
    auto bytes = loadFile(fixture(name));
    EXPECT_TRUE(bytes.has_value()) << fixture(name);
    return bytes.value_or(std::vector<uint8_t>{});
}

}  // namespace zelk::test
