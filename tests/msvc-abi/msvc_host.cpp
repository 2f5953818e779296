// A host of the Zelk MP3 plug-in written the way a Windows host vendor writes
// one for Microsoft's compiler, built for the MSVC ABI without the C runtime
// (kernel32 only), to show that ZelkMP3.dll built with mingw-w64 answers it
// slot for slot.
//
//   msvc-abi-host.exe --plugin ZelkMP3.dll [--sizes 64,1000,4096] [--float] -o out.raw in.mp3
//
// For every input buffer size it runs one graph on the calling thread: loads
// the component through _getPlugin, creates it, attaches and connects both
// ports, negotiates, decodes the whole file to raw PCM (16-bit, or float with
// --float), then flushes, seeks to the middle of the file and decodes to the
// end again, and tears everything down. It checks the plug-in's side of the
// contract as it goes: the conventions of _getPlugin and of a member call,
// the interfaces (among them the TransformComponent, used as MSVC lays out a
// class with only virtual bases), the properties, how the plug-in reads the
// host's bool answers, every output buffer's size, duration and timestamp,
// the silence that starts the fade-in after the flush, that the output after
// the seek settles on the first decode's bytes, and a ledger in which every
// buffer made is destroyed exactly once, unlocked, with its host fields
// untouched. The outputs of all sizes must be equal; the first is written to
// the output file.
//
// The declarations are the host's own; sdk_agreement.cpp holds them against
// the SDK header at compile time, and at start-up and in every graph calls
// through the SDK's C helpers on the same objects.
//
// Exit status: 0 when every check held, 1 when one failed (one line each on
// standard error), 2 for a usage error.
#include "krt_abi.h"
#include "sdk_agreement.h"
#include "win32_runtime.h"

namespace {

using rt::Say;

// ---------------------------------------------------------------------------
// The calls whose convention the host checks by the stack pointer: function
// is called with ECX = self and two arguments pushed, first nearest. Returns
// EAX; calleePopped receives the argument bytes the callee removed, 0 for a
// caller-cleans function (cdecl) and 8 for a callee-cleans one (thiscall).
int32_t callWithTwoArguments(const void* function, const void* self, const void* first, const void* second,
                             uint32_t* calleePopped)
{
    int32_t result;
    uint32_t popped;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[second]\n\t"
        "pushl %[first]\n\t"
        "movl %[self], %%ecx\n\t"
        "calll *%[function]\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%esi, %%edx\n\t"
        "addl $8, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=d"(popped)
        : [function] "r"(function), [self] "r"(self), [first] "r"(first), [second] "r"(second)
        : "ecx", "esi", "memory", "cc");
    *calleePopped = popped;
    return result;
}

// The function in an object's vtable slot.
const void* slotOf(const void* object, uint32_t slot)
{
    return (*static_cast<const void* const* const*>(object))[slot];
}

uint32_t textLength(const char* text)
{
    uint32_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The host's clock for input: the file is timed as if it were 128 kbit/s,
// 16 bytes a millisecond. Buffers are contiguous by construction.
uint32_t inputMillisecond(uint32_t position) { return position / 16; }

// bytes x 1000 / rate, truncated, without a 64-bit division (no runtime helper).
uint32_t millisecondsOf(uint32_t bytes, uint32_t bytesPerSecond)
{
    return bytes / bytesPerSecond * 1000 + bytes % bytesPerSecond * 1000 / bytesPerSecond;
}

// ---------------------------------------------------------------------------
// Buffers and their ledger.

constexpr uint32_t kHostFieldPattern = 0xA5C35A3Cu;
constexpr uint32_t kOutstandingMax = 8;

class HostBuffer;

class Ledger {
public:
    Ledger() = default;
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    ~Ledger();

    // Starts a line about a contract breach; the caller ends it with line().
    Say& breach()
    {
        ++breaches;
        say_ << "msvc-abi-host: ";
        return say_;
    }
    bool check(bool condition, const char* what)
    {
        if (!condition) (breach() << what).line();
        return condition;
    }

    void handedOut(HostBuffer* buffer);
    // The allocator buffer passes from the plug-in to the sink; false when it
    // is not one the allocator handed out and nobody has taken yet.
    bool takeOutstanding(HostBuffer* buffer);
    void forget(HostBuffer* buffer);
    void bury(void* tombstone);

    uint32_t created = 0;
    uint32_t destroyed = 0;
    uint32_t breaches = 0;
    uint32_t outstandingCount = 0;

private:
    Say say_;
    HostBuffer* outstanding_[kOutstandingMax] = {};
    void* tombstones_ = nullptr;
};

Ledger* gLedger = nullptr;  // the graph running now

enum class Origin : uint8_t { Source, Allocator };

// A host buffer. Its last release destroys it through the virtual destructor;
// the memory then stays behind as a Tombstone until the graph ends, so a call
// on a dead buffer is caught instead of reading freed memory.
class HostBuffer final : public KRT::MediaBuffer {
public:
    HostBuffer(Origin origin, uint32_t capacity)
        : bytes(static_cast<uint8_t*>(rt::allocate(capacity))), capacity(capacity), origin(origin)
    {
        size = 0;
        for (uint32_t& field : hostFields) field = kHostFieldPattern;
        timestamp = 0;
        duration = 0;
        ++gLedger->created;
    }
    ~HostBuffer() override
    {
        rt::release(bytes);
        ++gLedger->destroyed;
    }
    static void operator delete(void* block, size_t size);

    int32_t addRef() override
    {
        gLedger->check(origin == Origin::Allocator, "the plug-in called addRef on an input buffer");
        return ++references;
    }
    int32_t release() override
    {
        const int32_t left = --references;
        if (left == 0) {
            gLedger->check(locks == 0, "a buffer's last reference was released while it was locked");
            checkFields();
            if (origin == Origin::Allocator) gLedger->forget(this);
            delete static_cast<KRT::MediaBuffer*>(this);
        }
        return left;
    }
    uint8_t* lock() override
    {
        ++locks;
        return bytes;
    }
    void unlock() override { gLedger->check(locks-- > 0, "unlock without lock"); }

    void checkFields()
    {
        bool intact = true;
        for (uint32_t field : hostFields) intact = intact && field == kHostFieldPattern;
        gLedger->check(intact, "the plug-in wrote to a buffer's host fields");
        if (origin == Origin::Source) {
            gLedger->check(size == handedSize && timestamp == handedTimestamp && duration == handedDuration,
                           "the plug-in changed the size, timestamp or duration of an input buffer");
        }
    }

    uint8_t* bytes;
    uint32_t capacity;
    Origin origin;
    int32_t references = 1;
    int32_t locks = 0;
    uint32_t handedSize = 0;
    uint32_t handedTimestamp = 0;
    uint32_t handedDuration = 0;
};

// What a destroyed buffer becomes: every call is a breach.
class Tombstone final : public KRT::MediaBuffer {
public:
    int32_t addRef() override { return late("addRef"), 0; }
    int32_t release() override { return late("release"), 0; }
    uint8_t* lock() override { return late("lock"), nullptr; }
    void unlock() override { late("unlock"); }
    void* next = nullptr;

private:
    static void late(const char* what)
    {
        (gLedger->breach() << "the plug-in called " << what << " on a buffer after its last release").line();
    }
};
static_assert(sizeof(Tombstone) <= sizeof(HostBuffer), "a tombstone fits where the buffer was");

void HostBuffer::operator delete(void* block, size_t) { gLedger->bury(new (block) Tombstone()); }

Ledger::~Ledger()
{
    while (tombstones_ != nullptr) {
        void* next = static_cast<Tombstone*>(tombstones_)->next;
        rt::release(tombstones_);
        tombstones_ = next;
    }
}

void Ledger::bury(void* tombstone)
{
    static_cast<Tombstone*>(tombstone)->next = tombstones_;
    tombstones_ = tombstone;
}

void Ledger::handedOut(HostBuffer* buffer)
{
    if (check(outstandingCount < kOutstandingMax, "the plug-in holds too many output buffers at once")) {
        outstanding_[outstandingCount++] = buffer;
    }
}

bool Ledger::takeOutstanding(HostBuffer* buffer)
{
    for (uint32_t i = 0; i < outstandingCount; ++i) {
        if (outstanding_[i] == buffer) {
            outstanding_[i] = outstanding_[--outstandingCount];
            return true;
        }
    }
    return false;
}

void Ledger::forget(HostBuffer* buffer) { takeOutstanding(buffer); }

// ---------------------------------------------------------------------------
// The host's objects given to the plug-in.

class Host final : public KRT::PluginHost {
public:
    void pluginDestroying(KRT::Plugin* plugin) override
    {
        gLedger->check(plugin == expected && destroying == 0 && destroyed == 0, "unexpected pluginDestroying");
        ++destroying;
    }
    void pluginDestroyed(void* address) override
    {
        gLedger->check(address == static_cast<void*>(expected) && destroying == 1 && destroyed == 0,
                       "pluginDestroyed without a matching pluginDestroying");
        ++destroyed;
    }
    KRT::Plugin* expected = nullptr;
    uint32_t destroying = 0;
    uint32_t destroyed = 0;
};

class Allocator final : public KRT::BufferAllocator {
public:
    int32_t addRef() override { return gLedger->check(false, "the plug-in called the allocator's addRef"), 1; }
    int32_t release() override { return gLedger->check(false, "the plug-in called the allocator's release"), 1; }
    KRT::MediaBuffer* allocate(uint32_t size, uint32_t reservedA, uint32_t reservedB) override
    {
        gLedger->check(reservedA == 1 && reservedB == 1, "allocate was not given 1 and 1 after the size");
        gLedger->check(size > 0, "allocate asked for 0 bytes");
        ++calls;
        HostBuffer* buffer = new HostBuffer(Origin::Allocator, size);
        gLedger->handedOut(buffer);
        return buffer;
    }
    uint32_t calls = 0;
};

class NameList final : public KRT::PropertyNameList {
public:
    void append(const char* name) override
    {
        if (count < 8) names[count] = name;
        ++count;
    }
    const char* names[8] = {};
    uint32_t count = 0;
};

// The upstream end: the file's bytes in buffers of one size.
class Source final : public KRT::PortInterface {
public:
    Source(const rt::Bytes& file, uint32_t bufferBytes) : file_(file), bufferBytes_(bufferBytes) {}

    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t, KRT::PropertyValue*) override { return true; }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        if (code != KRT::REQUEST_BUFFER || value == nullptr || exhausted()) return false;
        const uint32_t left = file_.size - position_;
        const uint32_t n = left < bufferBytes_ ? left : bufferBytes_;
        HostBuffer* buffer = new HostBuffer(Origin::Source, n);
        memcpy(buffer->bytes, file_.data + position_, n);
        buffer->size = buffer->handedSize = n;
        buffer->timestamp = buffer->handedTimestamp = inputMillisecond(position_);
        buffer->duration = buffer->handedDuration = inputMillisecond(position_ + n) - buffer->timestamp;
        value->tag = KRT::TagObject;
        value->payload.pointer = static_cast<KRT::MediaBuffer*>(buffer);
        position_ += n;
        ++handedOut;
        return true;
    }
    bool offer(uint32_t, KRT::PropertyValue*) override { return false; }

    bool exhausted() const { return position_ >= file_.size; }
    void seek(uint32_t position) { position_ = position; }
    uint32_t handedOut = 0;

private:
    const rt::Bytes& file_;
    uint32_t bufferBytes_;
    uint32_t position_ = 0;
};

// The downstream end: accepts a 16-bit PCM description and pulls decoded
// buffers, checking each against it.
class Sink final : public KRT::PortInterface {
public:
    explicit Sink(uint32_t sampleBytes) : sampleBytes_(sampleBytes) {}

    bool notify(uint32_t, uintptr_t) override { return true; }
    bool control(uint32_t code, KRT::PropertyValue* value) override
    {
        if (code == KRT::CONTROL_CONNECT && value != nullptr && value->tag == KRT::TagObject) {
            peer_ = static_cast<KRT::PortInterface*>(value->payload.pointer);
        }
        return true;
    }
    bool request(uint32_t code, KRT::PropertyValue* value) override
    {
        if (code != KRT::REQUEST_PEER_HINT || value == nullptr) return false;
        ++hintRequests;
        value->tag = KRT::TagInt32;
        value->payload.int32 = 1;
        return true;
    }
    // Slot 4 answers through answerOffer with the upper 24 bits of EAX set,
    // as code from Microsoft's compiler may leave them: a bool is AL alone.
    __attribute__((naked)) bool offer(uint32_t, KRT::PropertyValue*) override
    {
        __asm__(
            "pushl 8(%esp)\n\t"
            "pushl 8(%esp)\n\t"
            "pushl %ecx\n\t"
            "calll _msvcHostSinkOffer\n\t"
            "addl $12, %esp\n\t"
            "movzbl %al, %eax\n\t"
            "orl $0x5A5A5A00, %eax\n\t"
            "retl $8\n\t");
    }
    bool answerOffer(uint32_t code, KRT::PropertyValue* value)
    {
        if (code != KRT::OFFER_AUDIO_PROPERTIES || value == nullptr || value->tag != KRT::TagObject ||
            value->payload.pointer == nullptr) {
            return gLedger->check(false, "a malformed OFFER_AUDIO_PROPERTIES");
        }
        const auto* properties = static_cast<const KRT::AudioProperties*>(value->payload.pointer);
        ++offers;
        const int32_t rate = properties->sampleRate;
        const bool knownRate = rate == 8000 || rate == 11025 || rate == 12000 || rate == 16000 || rate == 22050 ||
                               rate == 24000 || rate == 32000 || rate == 44100 || rate == 48000;
        if (!gLedger->check(knownRate && (properties->channels == 1 || properties->channels == 2) &&
                                properties->bitsPerSample == 16 && properties->reserved == 0,
                            "the offered AudioProperties are not a 16-bit PCM description")) {
            return false;
        }
        if (offers == 1) return false;  // the first is refused: the plug-in must offer again
        sampleRate = rate;
        channels = properties->channels;
        accepted = true;
        return true;
    }

    // One buffer from the plug-in's Output port into `output`; false when none came.
    bool pull()
    {
        KRT::PropertyValue value = {};
        if (!peer_->request(KRT::REQUEST_BUFFER, &value)) return false;
        auto* buffer = static_cast<HostBuffer*>(static_cast<KRT::MediaBuffer*>(value.payload.pointer));
        if (!gLedger->takeOutstanding(buffer)) {
            return gLedger->check(false, "REQUEST_BUFFER gave a buffer the allocator did not hand out");
        }
        deliver(buffer);
        return true;
    }

    void restart() { restart_ = true; }

    rt::Bytes* output = nullptr;
    bool accepted = false;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    uint32_t offers = 0;
    uint32_t hintRequests = 0;
    uint32_t outputs = 0;
    uint32_t runBase = 0;          // timestamp of the first buffer since the last restart
    uint32_t runOutputs = 0;       // buffers since then
    uint32_t firstBufferBytes = 0; // size of the first of them

private:
    void deliver(HostBuffer* buffer)
    {
        const uint32_t bytesPerSecond = static_cast<uint32_t>(sampleRate * channels) * sampleBytes_;
        const uint32_t frameBytes = static_cast<uint32_t>(channels) * sampleBytes_;
        const uint8_t* bytes = buffer->lock();
        const uint32_t size = buffer->size;
        if (gLedger->check(bytes == buffer->bytes && size > 0 && size <= buffer->capacity && size % frameBytes == 0,
                           "an output buffer's size is not whole sample frames within its capacity")) {
            gLedger->check(buffer->duration == size * 1000 / bytesPerSecond, "an output buffer's duration is wrong");
            if (restart_) {
                runBase = buffer->timestamp;
                runBytes_ = 0;
                runOutputs = 0;
                firstBufferBytes = size;
                restart_ = false;
            } else if (!followsOn(buffer->timestamp, size, bytesPerSecond)) {
                (gLedger->breach() << "output buffer " << outputs << ": timestamp " << buffer->timestamp
                                   << " ms, expected " << runBase + millisecondsOf(runBytes_, bytesPerSecond))
                    .line();
            }
            runBytes_ += size;
            output->append(bytes, size);
        }
        buffer->unlock();
        buffer->release();
        ++outputs;
        ++runOutputs;
    }

    // The timestamp continues the run: frames the plug-in lost on the way take
    // their time (whole frames of this size), and a run whose first frames
    // were lost started between two milliseconds, so one more is its own.
    bool followsOn(uint32_t timestamp, uint32_t size, uint32_t bytesPerSecond)
    {
        for (uint32_t lost = 0; lost <= 64; ++lost) {
            const uint32_t bytes = runBytes_ + lost * size;
            const uint32_t at = runBase + millisecondsOf(bytes, bytesPerSecond);
            if (timestamp == at || timestamp == at + 1) {
                runBytes_ = bytes;
                return true;
            }
        }
        return false;
    }

    KRT::PortInterface* peer_ = nullptr;
    uint32_t sampleBytes_;
    bool restart_ = true;
    uint32_t runBytes_ = 0;
};

}  // namespace

// Called by name from Sink::offer.
extern "C" __attribute__((used)) bool __cdecl msvcHostSinkOffer(void* sink, uint32_t code, KRT::PropertyValue* value)
{
    return static_cast<Sink*>(static_cast<KRT::PortInterface*>(sink))->answerOffer(code, value);
}

namespace {

// ---------------------------------------------------------------------------
// One graph: source -> plug-in -> sink.

using KRT::kFormatFloat32;
using KRT::kFormatPcm16;
using KRT::kKindPcm;
// After a flush the first buffers are faded in (100 ms: at most four frames)
// and the decoder settles on the new position within two more.
constexpr uint32_t kSettleBuffers = 8;

class Graph {
public:
    Graph(KRT::GetPluginFunction getPlugin, const rt::Bytes& file, uint32_t bufferBytes, bool floatOutput)
        : getPlugin_(getPlugin), source_(file, bufferBytes), sink_(floatOutput ? 4 : 2), file_(file),
          formatValue_(floatOutput ? kFormatFloat32 : kFormatPcm16)
    {
        gLedger = &ledger_;
    }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    ~Graph() { gLedger = nullptr; }

    // True when every check held; the first decode's bytes are in `output`.
    bool run(rt::Bytes& output)
    {
        sink_.output = &output;
        if (setUp() && negotiate() && stream()) flushAndSeek(output);
        tearDown();
        return ledger_.breaches == 0;
    }

private:
    bool fail(const char* what) { return ledger_.check(false, what); }
    bool check(bool condition, const char* what) { return ledger_.check(condition, what); }

    static KRT::String<char> id(const char* text)
    {
        return KRT::String<char>{text, static_cast<int32_t>(textLength(text)), nullptr};
    }

    bool setUp()
    {
        uint32_t popped = 0;
        const int32_t result = callWithTwoArguments(reinterpret_cast<const void*>(getPlugin_), nullptr,
                                                    static_cast<KRT::PluginHost*>(&host_), &plugin_, &popped);
        check(popped == 0, "_getPlugin removed its arguments from the stack: it is not caller-cleans");
        if (!check(result == 0 && plugin_ != nullptr, "_getPlugin gave no component")) return false;
        host_.expected = plugin_;

        check(plugin_->refCount() == 1 && plugin_->addRef() == 2 && plugin_->release() == 1,
              "a new component's reference count is not 1, 2 after addRef, 1 after release");
        check(plugin_->reservedValue() == 0 && plugin_->host() == &host_, "reservedValue or host is wrong");

        const KRT::String<char> componentId = id(KRT::IdInterfaceComponent);
        void* found = nullptr;
        const int32_t answer = callWithTwoArguments(slotOf(plugin_, 6), plugin_, &componentId, &found, &popped);
        check(popped == 8, "queryInterface did not remove its two arguments: members are not thiscall");
        component_ = static_cast<KRT::ComponentInterface*>(found);
        const KRT::String<char> transformId = id(KRT::IdInterfaceTransform);
        transform_ = nullptr;
        const int32_t transformAnswer = plugin_->queryInterface(&transformId, reinterpret_cast<void**>(&transform_));
        if (!check(answer == KRT::kInterfaceFound && component_ != nullptr && transformAnswer == KRT::kInterfaceFound &&
                       transform_ != nullptr,
                   "queryInterface found no component or transform interface")) {
            return false;
        }
        const KRT::String<char> wholeId = id(KRT::IdComponentTransform);
        KRT::TransformComponent* whole = nullptr;
        plugin_->queryInterface(&wholeId, reinterpret_cast<void**>(&whole));
        if (!check(whole != nullptr && static_cast<KRT::ComponentInterface*>(whole) == component_ &&
                       static_cast<KRT::TransformInterface*>(whole) == transform_,
                   "the TransformComponent does not lead to the component and transform interfaces")) {
            return false;
        }
        check(sdk::agreesWithTheDll(plugin_, component_, transform_),
              "the component answers the SDK's C calls otherwise than the C++ ones");
        const KRT::String<char> inputId = id(KRT::IdInterfaceInput);
        found = &found;
        check(plugin_->queryInterface(&inputId, &found) == KRT::kInterfaceNotFound && found == nullptr,
              "queryInterface answered krt.interface.input");

        // One-byte booleans both ways: the defaults are true and false.
        check(component_->extensionA(1, 2) && !component_->extensionE(1, 2, 3, 4, 5),
              "extensionA is not true or extensionE is not false");
        created_ = whole->create(&host_);
        if (!check(created_, "create refused a host context")) return false;
        checkProperties();

        KRT::InputInterface* inputs = transform_;
        KRT::OutputInterface* outputs = transform_;
        inputFormat_.formatValue = 0;
        outputFormat_.formatValue = formatValue_;
        inputPort_ = outputs->attachOutput(kKindPcm, &inputFormat_, 0);
        outputPort_ = inputs->attachInput(kKindPcm, &outputFormat_, 0);
        if (!check(inputPort_ != nullptr && outputPort_ != nullptr, "the component refused to attach its ports")) {
            return false;
        }
        check(inputs->attachInput(kKindPcm, &outputFormat_, 0) == nullptr, "a second Output port was attached");
        KRT::PropertyValue format = {};
        check(component_->getProperty(KRT::PropertyOutputFormat, &format) && format.tag == KRT::TagInt32 &&
                  format.payload.int32 == formatValue_,
              "OutputFormat does not read back the format value");

        KRT::PropertyValue upstream = object(static_cast<KRT::PortInterface*>(&source_));
        KRT::PropertyValue downstream = object(static_cast<KRT::PortInterface*>(&sink_));
        KRT::PropertyValue allocator = object(static_cast<KRT::BufferAllocator*>(&allocator_));
        KRT::PropertyValue none = {};
        check(!inputPort_->request(KRT::REQUEST_BUFFER, &none) &&
                  !outputPort_->offer(KRT::OFFER_AUDIO_PROPERTIES, &none),
              "the Input port's request or the Output port's offer answered true");
        if (!check(inputPort_->control(KRT::CONTROL_CONNECT, &upstream) &&
                       outputPort_->control(KRT::CONTROL_CONNECT, &downstream) &&
                       inputPort_->control(KRT::CONTROL_SET_ALLOCATOR, &allocator),
                   "the ports refused to connect")) {
            return false;
        }
        KRT::PropertyValue toOutput = object(outputPort_);
        sink_.control(KRT::CONTROL_CONNECT, &toOutput);
        return true;
    }

    static KRT::PropertyValue object(void* pointer)
    {
        KRT::PropertyValue value = {};
        value.tag = KRT::TagObject;
        value.payload.pointer = pointer;
        return value;
    }

    void checkProperties()
    {
        NameList names;
        const char* expected[] = {KRT::PropertyInputFormat, KRT::PropertyName, KRT::PropertyOutputFormat,
                                  KRT::PropertyType};
        bool listed = component_->getPropertyNames(&names) && names.count == 4;
        for (uint32_t i = 0; listed && i < 4; ++i) listed = rt::sameText(names.names[i], expected[i]);
        check(listed, "getPropertyNames does not list InputFormat, Name, OutputFormat, Type");

        KRT::PropertyValue value;
        memset(&value, 0xEE, sizeof value);
        bool name = component_->getProperty(KRT::PropertyName, &value) && value.tag == KRT::TagWideString;
        if (name) {
            const auto* text = static_cast<const KRT::String<unsigned short>*>(value.payload.pointer);
            const wchar_t* want = L"Zelk MP3 Audio Decoder";
            name = text != nullptr && text->length == 22;
            for (int32_t i = 0; name && i <= 22; ++i) name = text->data[i] == static_cast<unsigned short>(want[i]);
        }
        check(name, "Name is not the wide text \"Zelk MP3 Audio Decoder\"");
        bool type = component_->getProperty(KRT::PropertyType, &value) && value.tag == KRT::TagString;
        if (type) {
            const auto* text = static_cast<const KRT::String<char>*>(value.payload.pointer);
            type = text != nullptr && text->length == 17 && rt::sameText(text->data, "Audio|Decoder|MP3");
        }
        check(type, "Type is not the text \"Audio|Decoder|MP3\"");
        memset(&value, 0xEE, sizeof value);
        check(!component_->getProperty("Bitrate", &value) && value.tag == 0xEE,
              "getProperty of an unknown name answered true or wrote the value");
    }

    bool negotiate()
    {
        // Each refused NOTIFY_PREPARE pulls one more buffer. Once the input
        // is used up an attempt can still drop a buffer, offer again or step
        // past a false header; a run of attempts that does none of the
        // first two means no format is coming.
        uint32_t idle = 0;
        for (;;) {
            const bool exhausted = source_.exhausted();
            const uint32_t before = progress() + sink_.offers;
            if (inputPort_->notify(KRT::NOTIFY_PREPARE, 0)) break;
            if (!exhausted) continue;
            idle = progress() + sink_.offers == before ? idle + 1 : 0;
            if (idle > 64) return fail("no format was negotiated before the input ended");
        }
        check(sink_.accepted && sink_.offers == 2,
              "NOTIFY_PREPARE answered true without a second offer after the first was refused");
        check(sink_.hintRequests == 1, "the Input port did not ask the downstream peer for its hint once");
        check(outputPort_->notify(KRT::NOTIFY_PREPARE, 0), "NOTIFY_PREPARE after negotiation answered false");
        return true;
    }

    // Pulls until a refused request changes nothing after the end of the input.
    bool stream()
    {
        for (;;) {
            const bool exhausted = source_.exhausted();
            const uint32_t before = progress();
            if (sink_.pull()) continue;
            if (progress() == before) {
                return check(exhausted, "the plug-in stopped pulling input before the end of the file");
            }
        }
    }
    uint32_t progress() const { return source_.handedOut + ledger_.destroyed + sink_.outputs + allocator_.calls; }

    // CONTROL_FLUSH, then a seek to the middle of the file: the first buffer
    // is silent (the fade-in restarts at gain 0), its timestamp restarts from
    // the input's clock, and once settled the bytes are the first decode's.
    void flushAndSeek(const rt::Bytes& first)
    {
        rt::Bytes second;
        sink_.output = &second;
        sink_.restart();
        KRT::PropertyValue none = {};
        check(inputPort_->control(KRT::CONTROL_FLUSH, &none), "CONTROL_FLUSH answered false");
        const uint32_t middle = file_.size / 2;
        source_.seek(middle);
        if (!stream()) return;
        if (!check(sink_.runOutputs > kSettleBuffers, "too little output after the seek to compare")) return;
        check(sink_.runBase >= inputMillisecond(middle), "the first timestamp after the seek is before the seek");

        bool silent = true;
        for (uint32_t i = 0; silent && i < sink_.firstBufferBytes; i += 4) {
            uint32_t word;
            memcpy(&word, second.data + i, 4);
            silent = (sampleBytes() == 4 ? word & 0x7FFFFFFFu : word) == 0;
        }
        check(silent, "the first buffer after CONTROL_FLUSH is not silent");

        const uint32_t settled = kSettleBuffers * sink_.firstBufferBytes;
        const uint32_t compared = second.size - settled;
        if (!check(second.size > settled && compared <= first.size, "the output after the seek is too long")) return;
        check(rt::equalBytes(second.data + settled, first.data + first.size - compared, compared),
              "the output after the seek does not settle on the bytes of the first decode");
    }
    uint32_t sampleBytes() const { return formatValue_ == kFormatFloat32 ? 4 : 2; }

    void tearDown()
    {
        if (plugin_ == nullptr) return;
        if (created_) check(component_->destroy(), "destroy answered false");
        if (transform_ != nullptr) {
            KRT::InputInterface* inputs = transform_;
            KRT::OutputInterface* outputs = transform_;
            if (outputPort_ != nullptr) {
                check(inputs->detachInput(outputPort_), "detachInput refused the Output port");
                check(!inputs->detachInput(outputPort_), "detachInput accepted the same port twice");
            }
            if (inputPort_ != nullptr) check(outputs->detachOutput(inputPort_), "detachOutput refused the Input port");
        }
        check(plugin_->release() == 0, "the last release left references");
        check(host_.destroying == 1 && host_.destroyed == 1, "the last release did not tell the host twice");
        plugin_ = nullptr;
        if (ledger_.created != ledger_.destroyed || ledger_.outstandingCount != 0) {
            (ledger_.breach() << "ledger: " << ledger_.created << " buffers made, " << ledger_.destroyed
                              << " destroyed, " << ledger_.outstandingCount << " output buffers never returned")
                .line();
        }
    }

    KRT::GetPluginFunction getPlugin_;
    Ledger ledger_;
    Host host_;
    Allocator allocator_;
    Source source_;
    Sink sink_;
    const rt::Bytes& file_;
    int32_t formatValue_;
    KRT::Plugin* plugin_ = nullptr;
    KRT::ComponentInterface* component_ = nullptr;
    KRT::TransformInterface* transform_ = nullptr;
    KRT::PortInterface* inputPort_ = nullptr;
    KRT::PortInterface* outputPort_ = nullptr;
    bool created_ = false;
    KRT::FormatRecord inputFormat_ = {};
    KRT::FormatRecord outputFormat_ = {};
};

// ---------------------------------------------------------------------------

int usage()
{
    (Say() << "usage: msvc-abi-host.exe --plugin ZelkMP3.dll [--sizes n,n,...] [--float] -o out.raw in.mp3").line();
    return 2;
}

int run()
{
    const rt::Arguments args = rt::commandLine();
    const wchar_t* plugin = nullptr;
    const wchar_t* sizes = L"4096";
    const wchar_t* outputPath = nullptr;
    const wchar_t* inputPath = nullptr;
    bool floatOutput = false;
    for (int i = 1; i < args.count; ++i) {
        const wchar_t* a = args.items[i];
        if (rt::sameText(a, L"--plugin") && i + 1 < args.count) plugin = args.items[++i];
        else if (rt::sameText(a, L"--sizes") && i + 1 < args.count) sizes = args.items[++i];
        else if (rt::sameText(a, L"-o") && i + 1 < args.count) outputPath = args.items[++i];
        else if (rt::sameText(a, L"--float")) floatOutput = true;
        else if (a[0] != L'-' && inputPath == nullptr) inputPath = a;
        else return usage();
    }
    if (plugin == nullptr || outputPath == nullptr || inputPath == nullptr) return usage();

    void* library = LoadLibraryW(plugin);
    if (library == nullptr) {
        (Say() << "msvc-abi-host: cannot load " << plugin << " (error " << GetLastError() << ")").line();
        return 1;
    }
    auto getPlugin = reinterpret_cast<KRT::GetPluginFunction>(GetProcAddress(library, "_getPlugin"));
    const void* byOrdinal = GetProcAddress(library, reinterpret_cast<const char*>(static_cast<uintptr_t>(1)));
    if (getPlugin == nullptr || byOrdinal != reinterpret_cast<const void*>(getPlugin)) {
        (Say() << "msvc-abi-host: " << plugin << " does not export _getPlugin at ordinal 1").line();
        return 1;
    }
    rt::Bytes file;
    if (!rt::readFile(inputPath, file)) return 1;

    bool ok = sdk::slotsAgree();
    rt::Bytes reference;
    uint32_t referenceSize = 0;
    wchar_t number[12];
    for (const wchar_t* p = sizes; *p != 0;) {
        uint32_t n = 0;
        while (*p != 0 && *p != L',' && n < 11) number[n++] = *p++;
        number[n] = 0;
        if (*p == L',') ++p;
        uint32_t bufferBytes = 0;
        if (!rt::parseNumber(number, bufferBytes) || bufferBytes == 0) return usage();

        rt::Bytes output;
        Graph graph(getPlugin, file, bufferBytes, floatOutput);
        if (!graph.run(output)) {
            (Say() << "msvc-abi-host: " << inputPath << ": the graph with " << bufferBytes << "-byte input buffers failed")
                .line();
            ok = false;
        } else if (referenceSize == 0) {
            reference.append(output.data, output.size);
            referenceSize = bufferBytes;
        } else if (output.size != reference.size || !rt::equalBytes(output.data, reference.data, output.size)) {
            (Say() << "msvc-abi-host: " << inputPath << ": " << bufferBytes << "-byte input buffers give other output ("
                   << output.size << " bytes) than " << referenceSize << "-byte ones (" << reference.size << " bytes)")
                .line();
            ok = false;
        }
    }
    ok = ok && rt::writeFile(outputPath, reference.data, reference.size);
    FreeLibrary(library);
    return ok ? 0 : 1;
}

}  // namespace

extern "C" void start() { ExitProcess(static_cast<uint32_t>(run())); }
