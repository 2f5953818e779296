/*
 * c-host: a small host in plain C that decodes an MPEG audio file to WAV
 * through the Zelk MP3 plug-in, written against <zelk/krt_plugin.h> alone.
 *
 *     c-host [-b BYTES] [-f] [-r] [-v] [-p PLUGIN] INPUT OUTPUT
 *
 *   -b BYTES   size of the input buffers handed to the plug-in (default 4096;
 *              any size from 1)
 *   -f         32-bit float output instead of 16-bit PCM
 *   -r         raw PCM: no WAV header
 *   -v         say what the plug-in reports, and count the buffers
 *   -p PLUGIN  the plug-in library (default: the installed one)
 *
 * Exit status 0 after a clean run, 1 on any failure or broken rule (one line
 * on stderr says which), 2 for a wrong command line. One thread does
 * everything, so every call below is made from the thread the plug-in
 * expects; doc/hosting.md explains each step.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelk/krt_plugin.h>

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(const char *path) { return LoadLibraryA(path); }
static void closeLibrary(Library library) { FreeLibrary(library); }
static KRT_GetPluginFn findGetPlugin(Library library)
{
    return (KRT_GetPluginFn)(void (*)(void))GetProcAddress(library, KRT_GET_PLUGIN_SYMBOL);
}
#else
#include <dlfcn.h>
typedef void *Library;
static Library openLibrary(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void closeLibrary(Library library) { dlclose(library); }
static KRT_GetPluginFn findGetPlugin(Library library)
{
    KRT_GetPluginFn entry;
    void *symbol = dlsym(library, KRT_GET_PLUGIN_SYMBOL);
    memcpy(&entry, &symbol, sizeof entry); /* POSIX: object and function pointers convert */
    return entry;
}
#endif

#if defined(ZELKMP3_PLUGIN_DIR)
#define DEFAULT_PLUGIN ZELKMP3_PLUGIN_DIR "/" ZELKMP3_PLUGIN_FILE_NAME
#else
#define DEFAULT_PLUGIN ZELKMP3_PLUGIN_FILE_NAME
#endif

/* The host object behind a slot's self pointer. */
#define HOST_OF(pointer, member) ((Host *)(void *)((char *)(pointer) - offsetof(Host, member)))

typedef struct Host Host;

/* Every buffer of this host, given to the plug-in (input) or made for it
 * (output). The library sees only the KRT_MediaBuffer at its start. */
typedef struct Buffer {
    KRT_MediaBuffer base;
    Host *host;
    int32_t references;
    int32_t locks;
    uint8_t *bytes;
} Buffer;

struct Host {
    KRT_PluginHost pluginHost;
    KRT_BufferAllocator allocator;
    KRT_PortInterface source; /* the upstream peer: reads the file */
    KRT_PortInterface sink;   /* the downstream peer: takes the format offer */
    KRT_PropertyNameList names;
    FILE *input;
    uint32_t bufferSize;
    int inputEnded;
    int verbose;
    int raw;
    long created, released, faults;
    int formatAccepted;
    int32_t sampleRate, channels;
    int destroying, destroyed; /* the last release's two calls, in order */
};

static void breach(Host *host, const char *what)
{
    if (host->faults++ == 0) fprintf(stderr, "c-host: %s\n", what);
}

/* ------------------------------------------------------------------------
 * Buffers and the allocator. */

static void KRT_METHOD bufferDestroySelf(KRT_SELF(KRT_MediaBuffer, self), unsigned int flags)
{
    (void)self;
    (void)flags;
}

static int32_t KRT_METHOD bufferAddRef(KRT_SELF(KRT_MediaBuffer, self)) { return ++((Buffer *)self)->references; }

static int32_t KRT_METHOD bufferRelease(KRT_SELF(KRT_MediaBuffer, self))
{
    Buffer *buffer = (Buffer *)self;
    const int32_t left = --buffer->references;
    if (left == 0) {
        if (buffer->locks != 0) breach(buffer->host, "a buffer was released while locked");
        buffer->host->released++;
        free(buffer->bytes);
        free(buffer);
    } else if (left < 0) {
        breach(buffer->host, "a buffer was released more often than referenced");
    }
    return left;
}

static uint8_t *KRT_METHOD bufferLock(KRT_SELF(KRT_MediaBuffer, self))
{
    Buffer *buffer = (Buffer *)self;
    buffer->locks++;
    return buffer->bytes; /* the same address on every call */
}

static void KRT_METHOD bufferUnlock(KRT_SELF(KRT_MediaBuffer, self))
{
    Buffer *buffer = (Buffer *)self;
    if (--buffer->locks < 0) breach(buffer->host, "a buffer was unlocked more often than locked");
}

static const KRT_MediaBufferSlots bufferSlots = {bufferDestroySelf, bufferAddRef, bufferRelease, bufferLock,
                                                 bufferUnlock};

static Buffer *newBuffer(Host *host, uint32_t capacity)
{
    Buffer *buffer = (Buffer *)calloc(1, sizeof *buffer);
    if (buffer == NULL) return NULL;
    buffer->bytes = (uint8_t *)malloc(capacity > 0 ? capacity : 1);
    if (buffer->bytes == NULL) {
        free(buffer);
        return NULL;
    }
    buffer->base.slots = &bufferSlots;
    buffer->host = host;
    buffer->references = 1; /* the caller's */
    host->created++;
    return buffer;
}

static KRT_MediaBuffer *KRT_METHOD allocatorAllocate(KRT_SELF(KRT_BufferAllocator, self), uint32_t size,
                                                     uint32_t reservedA, uint32_t reservedB)
{
    Buffer *buffer = newBuffer(HOST_OF(self, allocator), size);
    (void)reservedA;
    (void)reservedB;
    return buffer != NULL ? &buffer->base : NULL; /* the plug-in sets size, timestamp and duration */
}

static const KRT_BufferAllocatorSlots allocatorSlots = {NULL, NULL, NULL, allocatorAllocate};

/* ------------------------------------------------------------------------
 * The two peers. Only the slots the plug-in calls do anything. */

static KRT_Bool KRT_METHOD peerNotify(KRT_SELF(KRT_PortInterface, self), uint32_t code, uintptr_t reserved)
{
    (void)self;
    (void)code;
    (void)reserved;
    return 1;
}

static KRT_Bool KRT_METHOD peerControl(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    (void)self;
    (void)code;
    (void)value;
    return 1;
}

static KRT_Bool KRT_METHOD peerRefuse(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    (void)self;
    (void)code;
    (void)value;
    return 0;
}

/* The next bufferSize bytes of the file, one reference passed to the plug-in.
 * The file has no clock, so every buffer says 0 ms and no duration: the
 * plug-in then takes them as one continuous stream. */
static KRT_Bool KRT_METHOD sourceRequest(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    Host *host = HOST_OF(self, source);
    Buffer *buffer;
    size_t got;
    if (code != KRT_REQUEST_BUFFER || value == NULL || host->inputEnded) return 0;
    buffer = newBuffer(host, host->bufferSize);
    if (buffer == NULL) return 0;
    got = fread(buffer->bytes, 1, host->bufferSize, host->input);
    if (got == 0) {
        host->inputEnded = 1;
        bufferRelease(KRT_THIS(&buffer->base));
        return 0;
    }
    buffer->base.size = (uint32_t)got;
    buffer->base.timestamp = 0;
    buffer->base.duration = 0;
    KRT_PropertyValue_setObject(value, &buffer->base);
    return 1;
}

static KRT_Bool KRT_METHOD sinkOffer(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    Host *host = HOST_OF(self, sink);
    const KRT_AudioProperties *format;
    if (code != KRT_OFFER_AUDIO_PROPERTIES || value == NULL || value->tag != KRT_TAG_OBJECT) return 0;
    format = (const KRT_AudioProperties *)KRT_PropertyValue_pointer(value);
    if (format == NULL || format->sampleRate <= 0 || format->channels < 1 || format->channels > 2) return 0;
    /* Valid only during this call: keep copies. */
    host->sampleRate = format->sampleRate;
    host->channels = format->channels;
    host->formatAccepted = 1;
    return 1;
}

static const KRT_PortInterfaceSlots sourceSlots = {NULL, peerNotify, peerControl, sourceRequest, peerRefuse};
/* The sink answers REQUEST_PEER_HINT with 0: it has no hint to give. */
static const KRT_PortInterfaceSlots sinkSlots = {NULL, peerNotify, peerControl, peerRefuse, sinkOffer};

/* ------------------------------------------------------------------------
 * The plug-in host object and the property name list. */

static void KRT_METHOD hostDestroying(KRT_SELF(KRT_PluginHost, self), KRT_Plugin *plugin)
{
    Host *host = HOST_OF(self, pluginHost);
    (void)plugin;
    if (host->destroying++ != 0 || host->destroyed != 0) breach(host, "pluginDestroying came out of order");
}

static void KRT_METHOD hostDestroyed(KRT_SELF(KRT_PluginHost, self), void *address)
{
    Host *host = HOST_OF(self, pluginHost);
    (void)address;
    if (host->destroying != 1 || host->destroyed++ != 0) breach(host, "pluginDestroyed came out of order");
}

static const KRT_PluginHostSlots pluginHostSlots = {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                                                    hostDestroying, hostDestroyed};

static void KRT_METHOD namesAppend(KRT_SELF(KRT_PropertyNameList, self), const char *name)
{
    if (HOST_OF(self, names)->verbose) fprintf(stderr, "c-host: property \"%s\"\n", name);
}

static const KRT_PropertyNameListSlots namesSlots = {NULL, namesAppend};

/* ------------------------------------------------------------------------
 * WAV output. */

static void put16(uint8_t *at, uint32_t v)
{
    at[0] = (uint8_t)v;
    at[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *at, uint32_t v)
{
    put16(at, v & 0xFFFFu);
    put16(at + 2, v >> 16);
}

static int writeWavHeader(FILE *out, int32_t rate, int32_t channels, int isFloat, uint32_t dataBytes)
{
    uint8_t h[44];
    const uint32_t bytesPerSample = isFloat ? 4 : 2;
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + dataBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, isFloat ? 3 : 1); /* IEEE float or PCM */
    put16(h + 22, (uint32_t)channels);
    put32(h + 24, (uint32_t)rate);
    put32(h + 28, (uint32_t)rate * (uint32_t)channels * bytesPerSample);
    put16(h + 32, (uint32_t)channels * bytesPerSample);
    put16(h + 34, bytesPerSample * 8);
    memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
    return fseek(out, 0, SEEK_SET) == 0 && fwrite(h, 1, sizeof h, out) == sizeof h;
}

/* ------------------------------------------------------------------------
 * The life of the host. */

static int fail(const char *what)
{
    fprintf(stderr, "c-host: %s\n", what);
    return 1;
}

static void *query(KRT_Plugin *plugin, const char *id)
{
    const KRT_String text = KRT_String_of(id);
    void *out = NULL;
    return KRT_Plugin_queryInterface(plugin, &text, &out) == KRT_INTERFACE_FOUND ? out : NULL;
}

/* Buffers made and released so far: a refused request that changes neither
 * has nothing more to give. */
static long progress(const Host *host) { return host->created + host->released; }

static int decode(Host *host, KRT_Plugin *plugin, FILE *out, int isFloat, uint32_t *dataBytes)
{
    /* The records given to attach stay in use while the ports are attached. */
    static const KRT_FormatRecord inputFormat = {0};
    static const KRT_FormatRecord pcm16 = {KRT_FORMAT_PCM16};
    static const KRT_FormatRecord float32 = {KRT_FORMAT_FLOAT32};
    KRT_ComponentInterface *component = (KRT_ComponentInterface *)query(plugin, KRT_ID_INTERFACE_COMPONENT);
    KRT_TransformInterface *transform = (KRT_TransformInterface *)query(plugin, KRT_ID_INTERFACE_TRANSFORM);
    KRT_PortInterface *inputPort, *outputPort;
    KRT_PropertyValue value;
    long outputs = 0;
    int status = 0;

    if (component == NULL || transform == NULL) return fail("the plug-in lacks the component or transform interface");
    if (!KRT_Component_create(component, host)) return fail("create refused");
    if (host->verbose) {
        KRT_Component_getPropertyNames(component, &host->names);
        if (KRT_Component_getProperty(component, KRT_PROPERTY_NAME, &value) && value.tag == KRT_TAG_WIDE_STRING) {
            const KRT_WideString *name = (const KRT_WideString *)KRT_PropertyValue_pointer(&value);
            int32_t i;
            fprintf(stderr, "c-host: Name \"");
            for (i = 0; name != NULL && name->data != NULL && i < name->length; ++i) fputc(name->data[i] & 0x7F, stderr);
            fprintf(stderr, "\"\n");
        }
    }

    /* attachOutput gives the port the compressed stream goes into,
     * attachInput the one decoded audio comes out of. */
    inputPort = KRT_Transform_attachOutput(transform, KRT_PORT_KIND, &inputFormat);
    outputPort = KRT_Transform_attachInput(transform, KRT_PORT_KIND, isFloat ? &float32 : &pcm16);
    if (inputPort == NULL || outputPort == NULL) {
        status = fail("attach refused");
        goto detach;
    }
    KRT_PropertyValue_setObject(&value, &host->source);
    if (!KRT_Port_control(inputPort, KRT_CONTROL_CONNECT, &value)) status = fail("the Input port refused its peer");
    KRT_PropertyValue_setObject(&value, &host->allocator);
    if (!KRT_Port_control(inputPort, KRT_CONTROL_SET_ALLOCATOR, &value)) status = fail("the allocator was refused");
    KRT_PropertyValue_setObject(&value, &host->sink);
    if (!KRT_Port_control(outputPort, KRT_CONTROL_CONNECT, &value)) status = fail("the Output port refused its peer");
    if (status != 0) goto detach;

    /* Each refusal pulls one more input buffer; once the file is used up a
     * refusal is final. */
    for (;;) {
        const int ended = host->inputEnded;
        if (KRT_Port_notify(inputPort, KRT_NOTIFY_PREPARE)) break;
        if (ended) {
            status = fail(host->formatAccepted ? "negotiation failed" : "no decodable MPEG audio in the input");
            goto detach;
        }
    }
    if (!host->formatAccepted) {
        status = fail("NOTIFY_PREPARE succeeded without an offer");
        goto detach;
    }
    if (!host->raw && !writeWavHeader(out, host->sampleRate, host->channels, isFloat, 0)) {
        status = fail("cannot write the output");
        goto detach;
    }

    /* Pull decoded buffers until the plug-in has nothing left. */
    for (;;) {
        const int ended = host->inputEnded;
        const long before = progress(host);
        KRT_MediaBuffer *buffer;
        uint8_t *bytes;
        KRT_PropertyValue_clear(&value);
        if (!KRT_Port_request(outputPort, KRT_REQUEST_BUFFER, &value)) {
            if (progress(host) != before) continue;
            if (!ended) breach(host, "the plug-in stopped pulling input before the end of the file");
            break;
        }
        buffer = (KRT_MediaBuffer *)KRT_PropertyValue_pointer(&value);
        if (buffer == NULL) {
            breach(host, "REQUEST_BUFFER answered 1 with a null buffer");
            continue;
        }
        if (value.tag != KRT_TAG_OBJECT) breach(host, "REQUEST_BUFFER answered without the object tag");
        bytes = KRT_MediaBuffer_lock(buffer);
        if (bytes == NULL || fwrite(bytes, 1, buffer->size, out) != buffer->size) status = fail("cannot write the output");
        KRT_MediaBuffer_unlock(buffer);
        *dataBytes += buffer->size;
        outputs++;
        KRT_MediaBuffer_release(buffer); /* the reference came with the answer */
        if (status != 0) break;
    }
    if (host->verbose) {
        fprintf(stderr, "c-host: %ld Hz, %ld channel(s), %ld output buffers, %lu bytes\n", (long)host->sampleRate,
                (long)host->channels, outputs, (unsigned long)*dataBytes);
    }

detach:
    /* destroy releases whatever the component still holds; then the ports go. */
    KRT_Component_destroy(component);
    if (outputPort != NULL && !KRT_Transform_detachInput(transform, outputPort)) breach(host, "detachInput refused");
    if (inputPort != NULL && !KRT_Transform_detachOutput(transform, inputPort)) breach(host, "detachOutput refused");
    return status;
}

static int usage(void)
{
    fprintf(stderr, "usage: c-host [-b BYTES (1 to 2^30)] [-f] [-r] [-v] [-p PLUGIN] INPUT OUTPUT\n");
    return 2;
}

int main(int argc, char **argv)
{
    const char *pluginPath = DEFAULT_PLUGIN;
    Host host;
    Library library;
    KRT_GetPluginFn getPlugin;
    KRT_Plugin *plugin = NULL;
    FILE *out;
    uint32_t dataBytes = 0;
    int isFloat = 0, status, i;

    memset(&host, 0, sizeof host);
    host.pluginHost.slots = &pluginHostSlots;
    host.allocator.slots = &allocatorSlots;
    host.source.slots = &sourceSlots;
    host.sink.slots = &sinkSlots;
    host.names.slots = &namesSlots;
    host.bufferSize = 4096;
    for (i = 1; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
        if (strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
            const long size = strtol(argv[++i], NULL, 10);
            if (size < 1 || size > (1L << 30)) return usage();
            host.bufferSize = (uint32_t)size;
        } else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            pluginPath = argv[++i];
        } else if (strcmp(argv[i], "-f") == 0) {
            isFloat = 1;
        } else if (strcmp(argv[i], "-r") == 0) {
            host.raw = 1;
        } else if (strcmp(argv[i], "-v") == 0) {
            host.verbose = 1;
        } else {
            break;
        }
    }
    if (argc - i != 2) return usage();
    host.input = fopen(argv[i], "rb");
    if (host.input == NULL) return fail("cannot open the input");

    library = openLibrary(pluginPath);
    if (library == NULL) return fail("cannot load the plug-in library");
    getPlugin = findGetPlugin(library);
    if (getPlugin == NULL) return fail("the library has no _getPlugin");
    getPlugin(&host.pluginHost, &plugin); /* the result is always 0: the pointer tells */
    if (plugin == NULL) return fail("_getPlugin gave no component");

    out = fopen(argv[i + 1], "wb");
    if (out == NULL) {
        status = fail("cannot create the output");
    } else {
        status = decode(&host, plugin, out, isFloat, &dataBytes);
        if (status == 0 && !host.raw && !writeWavHeader(out, host.sampleRate, host.channels, isFloat, dataBytes)) {
            status = fail("cannot write the output");
        }
        if (fclose(out) != 0 && status == 0) status = fail("cannot write the output");
    }

    /* The last reference: the plug-in tells the host twice and is gone. */
    if (KRT_Plugin_release(plugin) != 0) breach(&host, "the last release left references");
    if (host.destroying != 1 || host.destroyed != 1) breach(&host, "the host was not told of the destruction");
    closeLibrary(library);
    fclose(host.input);

    if (host.created != host.released) breach(&host, "buffers were not all released");
    if (host.verbose) fprintf(stderr, "c-host: %ld buffers made, %ld released\n", host.created, host.released);
    return status != 0 || host.faults != 0 ? 1 : 0;
}
