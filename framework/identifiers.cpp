/*
 * Builds the identifier strings during static initialisation and matches a caller's id against one
 * of them by text.
 */
#include "framework/identifiers.h"

#include <cstring>

namespace KRT {

// Initialisation order across source files is unspecified, so another file's static initialiser
// must not rely on these strings.
const String<char> kIdInterfaceComponent(kIdInterfaceComponentText, StandardAllocator<char>::shared());
const String<char> kIdComponentInput(kIdComponentInputText, StandardAllocator<char>::shared());
const String<char> kIdInterfaceInput(kIdInterfaceInputText, StandardAllocator<char>::shared());
const String<char> kIdComponentOutputSingle(kIdComponentOutputSingleText, StandardAllocator<char>::shared());
const String<char> kIdComponentOutputMultiple(kIdComponentOutputMultipleText, StandardAllocator<char>::shared());
const String<char> kIdComponentOutput(kIdComponentOutputText, StandardAllocator<char>::shared());
const String<char> kIdInterfaceOutput(kIdInterfaceOutputText, StandardAllocator<char>::shared());
const String<char> kIdComponentTransform(kIdComponentTransformText, StandardAllocator<char>::shared());
const String<char> kIdInterfaceTransform(kIdInterfaceTransformText, StandardAllocator<char>::shared());

bool identifierEquals(const String<char>* id, const String<char>& known)
{
    // By terminator, not by the length field: a host may build the string by hand.
    const char* a = (id != nullptr && id->data != nullptr) ? id->data : "";
    const char* b = known.data != nullptr ? known.data : "";
    // The whole text must match, case included: "krt.component.output" does not equal
    // "krt.component.output.single", though it is a prefix. Both pointers are non-null here, as
    // strcmp requires.
    return std::strcmp(a, b) == 0;
}

}  // namespace KRT
