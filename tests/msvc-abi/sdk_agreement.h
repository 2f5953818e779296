// The tie between the host's own declarations (krt_abi.h) and the SDK header
// <zelk/krt_plugin.h>, both compiled for the MSVC ABI. sdk_agreement.cpp
// includes both and checks at compile time that every record crossing the
// boundary has one layout and every constant one value; the two calls below
// check the slots at run time, where MSVC lets a vtable be read. The host's
// own translation unit never includes the SDK header. Each disagreement is
// one line on standard error.
#pragma once

#include "krt_abi.h"

namespace sdk {

// Objects of the host's classes, each member answering with its own mark,
// called through the SDK's slot tables and call helpers: every member sits in
// the slot the SDK gives it, gets its arguments in order and answers through
// it; slot 0 runs the virtual destructor and frees only for
// KRT_DESTROY_FREE_MEMORY. True when all agree.
bool slotsAgree();

// The live component, reached once through the host's C++ declarations and
// once through the SDK's C helpers on the same objects: queryInterface,
// refCount, host, the property list and values, the TransformInterface's
// second half, and one Input port attached, asked and detached. Called before
// create. True when all agree.
bool agreesWithTheDll(KRT::Plugin* plugin, KRT::ComponentInterface* component, KRT::TransformInterface* transform);

}  // namespace sdk
