// The barrier every slot of the library puts between its body and its caller.
// Hosts and peers call by slot position and may be written in C or built with
// another compiler's C++ runtime, which cannot catch our exceptions; so a slot
// answers with its failure value instead of letting anything escape.
// Header-only, no state, any thread.
#pragma once

namespace KRT {

// Runs body and returns its result, or failure when it throws.
template <typename R, typename F>
R guardedSlot(R failure, F&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The same for a slot without a result.
template <typename F>
void guardedSlot(F&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

}  // namespace KRT
