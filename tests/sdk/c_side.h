/* The C half of the slot test: calls every slot of the library's interfaces
 * through the SDK's tables, and implements the host's interfaces in C. One
 * thread; the records below are the test's, reset by sdkReset. */
#ifndef ZELK_TESTS_SDK_C_SIDE_H
#define ZELK_TESTS_SDK_C_SIDE_H

#include <zelk/krt_plugin.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each calls slots 1 and up of the object in slot order, with the arguments
 * the C++ half expects, and stores each result (as an integer) in results. */
void sdkCallPlugin(KRT_Plugin *plugin, const KRT_String *id, intptr_t *results);
void sdkCallComponent(KRT_ComponentInterface *component, KRT_PropertyNameList *list, KRT_PropertyValue *value,
                      intptr_t *results);
void sdkCallTransform(KRT_TransformInterface *transform, const KRT_FormatRecord *format, intptr_t *results);
void sdkCallPort(KRT_PortInterface *port, KRT_PropertyValue *value, intptr_t *results);
void sdkReadAudioProperties(const KRT_AudioProperties *properties, int32_t *fields);

/* Host objects written in C. Every call of one of their slots is recorded. */
typedef struct SdkCall {
    int slot;
    const void *self;
    uintptr_t argument; /* the first argument after the object, if any */
} SdkCall;

void sdkReset(void);
int sdkCallCount(void);
SdkCall sdkCall(int index);
KRT_PluginHost *sdkPluginHost(void);
KRT_MediaBuffer *sdkMediaBuffer(void); /* size 11, timestamp 22, duration 33 */
KRT_BufferAllocator *sdkAllocator(void);
KRT_PropertyNameList *sdkNameList(void);
KRT_PortInterface *sdkPeerPort(void);

#ifdef __cplusplus
}
#endif

#endif
