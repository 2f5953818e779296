// The nine interface identifiers as framework strings, built through the shared
// StandardAllocator<char> while the library loads and freed when it unloads.
// Read-only after loading: any thread may compare against them.
#pragma once

#include "framework/interfaces.h"

namespace KRT {

extern const String<char> kIdInterfaceComponent;       // answered: ComponentInterface
extern const String<char> kIdComponentInput;
extern const String<char> kIdInterfaceInput;
extern const String<char> kIdComponentOutputSingle;
extern const String<char> kIdComponentOutputMultiple;
extern const String<char> kIdComponentOutput;
extern const String<char> kIdInterfaceOutput;
extern const String<char> kIdComponentTransform;       // answered: TransformComponent
extern const String<char> kIdInterfaceTransform;       // answered: TransformInterface

// True when the texts before the terminators are equal; a null id or a null
// text counts as the empty text.
bool identifierEquals(const String<char>* id, const String<char>& known);

}  // namespace KRT
