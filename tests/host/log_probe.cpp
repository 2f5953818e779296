// host_log_probe PLUGIN COMPONENTS THREADS: loads the plug-in, then creates
// COMPONENTS components, calls create and destroy on each and releases it.
// With THREADS > 1 the first create of every component runs on its own
// thread, all released at the same moment, to race the logger's first use.
// Appends "created", "destroyed" and "released" to ZELK_FAKE_LOG_EVENTS after
// each step (so the fake logging library's lines fall between them), and
// exits 0 only when every call answered as a component must.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/interfaces.h"
#include "host/plugin_library.h"

namespace {

class QuietHost final : public KRT::PluginHost {
public:
    void destroySelf(unsigned) override {}
    void pluginDestroying(KRT::Plugin*) override {}
    void pluginDestroyed(void*) override {}
};

void mark(const char* what) {
    if (const char* path = std::getenv("ZELK_FAKE_LOG_EVENTS")) {
        if (std::FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%s\n", what);
            std::fclose(file);
        }
    }
}

KRT::ComponentInterface* componentOf(KRT::Plugin* plugin) {
    const KRT::String<char> id(KRT::kIdInterfaceComponentText, KRT::StandardAllocator<char>::shared());
    void* out = nullptr;
    if (plugin->queryInterface(&id, &out) != KRT::kInterfaceFound) return nullptr;
    return static_cast<KRT::ComponentInterface*>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: host_log_probe PLUGIN COMPONENTS THREADS\n");
        return 2;
    }
    std::string error;
    const zelk::host::PluginLibrary* library = zelk::host::PluginLibrary::open(argv[1], error);
    if (!library) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int components = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    QuietHost host;
    bool ok = true;

    if (threads > 1) {
        std::vector<KRT::Plugin*> plugins(threads, nullptr);
        std::vector<KRT::ComponentInterface*> interfaces(threads, nullptr);
        for (int i = 0; i < threads; ++i) {
            plugins[i] = library->createComponent(&host);
            interfaces[i] = plugins[i] ? componentOf(plugins[i]) : nullptr;
            if (!interfaces[i]) return 1;
        }
        std::atomic<bool> go{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                if (!interfaces[i]->create(&host)) ++refused;
            });
        }
        go = true;
        for (std::thread& worker : workers) worker.join();
        mark("created");
        for (int i = 0; i < threads; ++i) {
            ok = interfaces[i]->destroy() && ok;
            ok = plugins[i]->release() == 0 && ok;
        }
        mark("released");
        return ok && refused == 0 ? 0 : 1;
    }

    for (int i = 0; i < components; ++i) {
        KRT::Plugin* plugin = library->createComponent(&host);
        KRT::ComponentInterface* component = plugin ? componentOf(plugin) : nullptr;
        if (!component) return 1;
        ok = component->create(&host) && ok;
        mark("created");
        ok = component->destroy() && ok;
        mark("destroyed");
        ok = plugin->release() == 0 && ok;
        mark("released");
    }
    return ok ? 0 : 1;
}
