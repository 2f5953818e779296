/*
 * Exercises the plug-in interfaces from C in both directions. The sdkCall functions call through a
 * pointer they are given and store what comes back in results, from index 1 on, leaving index 0
 * untouched. The static objects further down are the callee instead: their slot tables point at C
 * functions that log through record(). A caller runs sdkReset, has one of those objects called,
 * then reads the log with sdkCallCount and sdkCall. The log is shared and has no lock, so use it
 * from one thread at a time.
 */
#include "c_side.h"

void sdkCallPlugin(KRT_Plugin *plugin, const KRT_String *id, intptr_t *results)
{
    /* Starts as NULL so that results[7] reads 0 when queryInterface writes nothing. */
    void *out = NULL;
    results[1] = KRT_Plugin_addRef(plugin);
    results[2] = KRT_Plugin_release(plugin);
    results[3] = KRT_Plugin_refCount(plugin);
    results[4] = (intptr_t)KRT_Plugin_reservedValue(plugin);
    results[5] = (intptr_t)KRT_Plugin_host(plugin);
    results[6] = KRT_Plugin_queryInterface(plugin, id, &out);
    results[7] = (intptr_t)out;
}

void sdkCallComponent(KRT_ComponentInterface *c, KRT_PropertyNameList *list, KRT_PropertyValue *value,
                      intptr_t *results)
{
    /* The component's own address doubles as the argument, so the callee can compare it with self. */
    results[1] = KRT_Component_create(c, (void *)c);
    results[2] = KRT_Component_destroy(c);
    results[3] = c->slots->extensionA(KRT_THIS(c), 3, 33);
    /* The extension arguments follow the results index (3 and 33, 4 and 44), so a swapped slot or
       argument shows up. These calls come after destroy, which the component must tolerate. */
    results[4] = c->slots->extensionB(KRT_THIS(c), 4, 44);
    results[5] = c->slots->extensionC(KRT_THIS(c), 5, 55);
    results[6] = c->slots->extensionD(KRT_THIS(c), 6, 66);
    results[7] = c->slots->extensionE(KRT_THIS(c), 7, 77, 777, 7777, 77777);
    results[8] = KRT_Component_getPropertyNames(c, list);
    results[9] = KRT_Component_getProperty(c, "Name", value);
}

void sdkCallTransform(KRT_TransformInterface *transform, const KRT_FormatRecord *format, intptr_t *results)
{
    /* Attaching an input yields the output port and the reverse; each pointer must go back to the
       detach that matches its attach. */
    KRT_PortInterface *output = KRT_Transform_attachInput(transform, KRT_PORT_KIND, format);
    KRT_PortInterface *input = KRT_Transform_attachOutput(transform, KRT_PORT_KIND, format);
    results[1] = (intptr_t)output;
    results[2] = KRT_Transform_detachInput(transform, output);
    results[3] = (intptr_t)input;
    results[4] = KRT_Transform_detachOutput(transform, input);
}

void sdkCallPort(KRT_PortInterface *port, KRT_PropertyValue *value, intptr_t *results)
{
    results[1] = KRT_Port_notify(port, KRT_NOTIFY_PREPARE);
    results[2] = KRT_Port_control(port, KRT_CONTROL_FLUSH, value);
    /* The same value passes through control, request and offer, so whatever one call writes is
       what the next receives. */
    results[3] = KRT_Port_request(port, KRT_REQUEST_BUFFER, value);
    results[4] = KRT_Port_offer(port, KRT_OFFER_AUDIO_PROPERTIES, value);
}

void sdkReadAudioProperties(const KRT_AudioProperties *properties, int32_t *fields)
{
    fields[0] = properties->sampleRate;
    fields[1] = properties->channels;
    fields[2] = properties->bitsPerSample;
}

/* ------------------------------------------------------------------------ */

static SdkCall calls[64];
static int callCount;

/* Slot is the function's index in its table. Tables reuse numbers (1 is bufferAddRef, append and
   peerNotify), so self tells the objects apart. Calls past the 64th are dropped and the count
   stays at 64. */
static void record(int slot, const void *self, uintptr_t argument)
{
    if (callCount < 64) {
        calls[callCount].slot = slot;
        calls[callCount].self = self;
        calls[callCount].argument = argument;
        callCount++;
    }
}

void sdkReset(void) { callCount = 0; }
int sdkCallCount(void) { return callCount; }
/* Keep index below sdkCallCount(): sdkReset only zeroes the count, so later entries may be left
   from an earlier run. */
SdkCall sdkCall(int index) { return calls[index]; }

static void KRT_METHOD hostDestroying(KRT_SELF(KRT_PluginHost, self), KRT_Plugin *plugin)
{
    record(8, self, (uintptr_t)plugin);
}
static void KRT_METHOD hostDestroyed(KRT_SELF(KRT_PluginHost, self), void *address)
{
    record(9, self, (uintptr_t)address);
}
/* The NULLs keep hostDestroying at index 8 and hostDestroyed at 9, the numbers they record. */
static const KRT_PluginHostSlots hostSlots = {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, hostDestroying,
                                              hostDestroyed};
static KRT_PluginHost host = {&hostSlots};
KRT_PluginHost *sdkPluginHost(void) { return &host; }

static uint8_t bytes[16];
static int32_t KRT_METHOD bufferAddRef(KRT_SELF(KRT_MediaBuffer, self))
{
    record(1, self, 0);
    return 101;
}
static int32_t KRT_METHOD bufferRelease(KRT_SELF(KRT_MediaBuffer, self))
{
    record(2, self, 0);
    return 102;
}
static uint8_t *KRT_METHOD bufferLock(KRT_SELF(KRT_MediaBuffer, self))
{
    record(3, self, 0);
    return bytes;
}
static void KRT_METHOD bufferUnlock(KRT_SELF(KRT_MediaBuffer, self)) { record(4, self, 0); }
static const KRT_MediaBufferSlots bufferSlots = {NULL, bufferAddRef, bufferRelease, bufferLock, bufferUnlock};
static KRT_MediaBuffer buffer = {&bufferSlots, 11, {0}, 22, 33};
KRT_MediaBuffer *sdkMediaBuffer(void) { return &buffer; }

static KRT_MediaBuffer *KRT_METHOD allocate(KRT_SELF(KRT_BufferAllocator, self), uint32_t size, uint32_t a,
                                            uint32_t b)
{
    /* Packs three arguments into one number: size 5, a 2, b 1 gives 12005. They stay readable
       while size is below 1000 and a below 10. */
    record(3, self, size + a * 1000 + b * 10000);
    return &buffer;
}
static const KRT_BufferAllocatorSlots allocatorSlots = {NULL, NULL, NULL, allocate};
static KRT_BufferAllocator allocator = {&allocatorSlots};
KRT_BufferAllocator *sdkAllocator(void) { return &allocator; }

static void KRT_METHOD append(KRT_SELF(KRT_PropertyNameList, self), const char *name)
{
    /* Logs the pointer, not a copy, so the text is readable only while the caller's string lives. */
    record(1, self, (uintptr_t)name);
}
static const KRT_PropertyNameListSlots namesSlots = {NULL, append};
static KRT_PropertyNameList names = {&namesSlots};
KRT_PropertyNameList *sdkNameList(void) { return &names; }

static KRT_Bool KRT_METHOD peerNotify(KRT_SELF(KRT_PortInterface, self), uint32_t code, uintptr_t reserved)
{
    record(1, self, code + reserved);
    return 1;
}
static KRT_Bool KRT_METHOD peerControl(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    record(2, self, code);
    return value != NULL && value->tag == KRT_TAG_OBJECT;
}
static KRT_Bool KRT_METHOD peerRequest(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    record(3, self, code);
    KRT_PropertyValue_setObject(value, &buffer);
    return 1;
}
static KRT_Bool KRT_METHOD peerOffer(KRT_SELF(KRT_PortInterface, self), uint32_t code, KRT_PropertyValue *value)
{
    /* The value must hold a pointer to audio properties, as it is dereferenced below;
       bitsPerSample does not affect the answer. */
    const KRT_AudioProperties *properties = (const KRT_AudioProperties *)KRT_PropertyValue_pointer(value);
    record(4, self, code);
    return properties->sampleRate == 44100 && properties->channels == 2;
}
static const KRT_PortInterfaceSlots peerSlots = {NULL, peerNotify, peerControl, peerRequest, peerOffer};
static KRT_PortInterface peer = {&peerSlots};
KRT_PortInterface *sdkPeerPort(void) { return &peer; }
