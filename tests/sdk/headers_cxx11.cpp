// The SDK headers as strict C++11 (-pedantic, warnings as errors), the oldest
// C++ a host may be written in.
#include <zelk/krt_logging.h>
#include <zelk/krt_plugin.h>

int sdkHeadersCompileAsCxx11();
int sdkHeadersCompileAsCxx11()
{
    KRT_PropertyValue value;
    KRT_PropertyValue_setInt32(&value, KRT_FORMAT_PCM16);
    return KRT_PropertyValue_int32(&value) == KRT_FORMAT_PCM16 ? 0 : 1;
}
