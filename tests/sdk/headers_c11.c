/* The SDK headers as strict C11 (-std=c11 -pedantic, warnings as errors): a
 * translation unit that includes them and uses each helper once. */
#include <zelk/krt_logging.h>
#include <zelk/krt_plugin.h>

int sdkHeadersCompileAsC11(void);
int sdkHeadersCompileAsC11(void)
{
    KRT_PropertyValue value;
    const KRT_String id = KRT_String_of(KRT_ID_INTERFACE_TRANSFORM);
    KRTLog_write_fn write = 0;
    KRT_PropertyValue_setInt32(&value, KRT_FORMAT_FLOAT32);
    KRT_PropertyValue_setObject(&value, &id);
    return KRT_PropertyValue_pointer(&value) == &id && write == 0 ? 0 : 1;
}
