// Memory stays flat across many component lifetimes: 10 000 components of the
// loaded plug-in library, each created, attached, connected and destroyed as a
// host does (every hundredth also decodes a short stream end to end), leave the
// resident set where it was after the first hundred. Leaks themselves are for
// LeakSanitizer and valgrind; this catches growth they do not report, such as
// blocks still referenced from process-wide state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/graph.h"
#include "host/plugin_library.h"
#include "support/resident_memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_SANITIZED 1
#endif
#endif

namespace fs = std::filesystem;
using namespace zelk::host;
using zelk::test::residentKiB;

namespace {

class NoHost final : public KRT::PluginHost {
public:
    void destroySelf(unsigned) override {}
    void pluginDestroying(KRT::Plugin*) override {}
    void pluginDestroyed(void*) override {}
};

template <typename Interface>
Interface* query(KRT::Plugin* plugin, const char* id)
{
    KRT::String<char> text;
    text.data = const_cast<char*>(id);
    text.length = static_cast<int32_t>(std::strlen(id));
    void* out = nullptr;
    return plugin->queryInterface(&text, &out) == KRT::kInterfaceFound ? static_cast<Interface*>(out) : nullptr;
}

}  // namespace

TEST(PluginMemory, TenThousandComponentsKeepMemoryFlat)
{
    std::string error;
    const PluginLibrary* library = PluginLibrary::open(fs::path(ZELK_BUILD_DIR) / pluginFileName(), error);
    ASSERT_NE(library, nullptr) << error;
    const fs::path stream = fs::path(ZELK_SOURCE_DIR) / "tests/plugin/data/tone-44k-crc.mp3";
    NoHost host;
    KRT::FormatRecord inputFormat{0};
    KRT::FormatRecord outputFormat{KRT_FORMAT_PCM16};
    auto lifetime = [&](int i) {
        if (i % 100 == 0) {
            GraphOptions options;
            options.plugin = library->path();
            options.input = stream;
            options.outputFormat = i % 200 == 0 ? KRT_FORMAT_PCM16 : KRT_FORMAT_FLOAT32;
            const GraphReport report = runGraph(options);
            ASSERT_TRUE(report.ok) << report.error;
            ASSERT_TRUE(report.violations.empty()) << report.violations.front();
            return;
        }
        KRT::Plugin* plugin = library->createComponent(&host);
        ASSERT_NE(plugin, nullptr);
        auto* component = query<KRT::ComponentInterface>(plugin, KRT::kIdInterfaceComponentText);
        auto* transform = query<KRT::TransformInterface>(plugin, KRT::kIdInterfaceTransformText);
        ASSERT_TRUE(component != nullptr && transform != nullptr);
        ASSERT_TRUE(component->create(&host));
        KRT::PortInterface* input = static_cast<KRT::OutputInterface*>(transform)->attachOutput(2, &inputFormat, 0);
        KRT::PortInterface* output = static_cast<KRT::InputInterface*>(transform)->attachInput(2, &outputFormat, 0);
        ASSERT_TRUE(input != nullptr && output != nullptr);
        KRT::PropertyValue none;
        input->control(KRT::CONTROL_FLUSH, &none);
        component->destroy();
        static_cast<KRT::InputInterface*>(transform)->detachInput(output);
        static_cast<KRT::OutputInterface*>(transform)->detachOutput(input);
        ASSERT_EQ(plugin->release(), 0);
    };
    for (int i = 0; i < 100; ++i) lifetime(i);
    const long before = residentKiB();
    if (before < 0) GTEST_SKIP() << "no /proc/self/statm";
    for (int i = 0; i < 10000; ++i) lifetime(i);
    const long after = residentKiB();
    std::printf("resident set: %ld KiB before, %ld KiB after 10000 components\n", before, after);
#ifdef ZELK_SANITIZED
    GTEST_SKIP() << "the sanitizer keeps freed blocks back; LeakSanitizer and valgrind check for leaks";
#else
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind holds freed blocks back; its leak check covers this run";
    // A component with its engine is some 80 KiB; leaking one in a hundred would show as 8 MiB.
    EXPECT_LT(after - before, 2048) << "KiB grown";
#endif
}
