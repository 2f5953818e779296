// The shape a host built with Microsoft's compiler expects of a class whose
// bases are all virtual (TransformComponent): its first word points to a
// table of offsets, each counted from that word, to the class itself (0) and
// to its virtual bases in declaration order. GCC and Clang start such a class
// with a vtable pointer instead, which such a host would read as that table,
// so on Windows the component answers "krt.component.transform" with this
// view; it leads to the same two bases.
//
// A member of the object it describes, filled once by that object's
// constructor and read-only afterwards: any thread may hand out its address.
#pragma once

#include <cstdint>

namespace KRT {

class MsvcVirtualBases {
public:
    void describe(const void* firstBase, const void* secondBase)
    {
        offsets[0] = 0;
        offsets[1] = distanceTo(firstBase);
        offsets[2] = distanceTo(secondBase);
        table = offsets;
    }

private:
    int32_t distanceTo(const void* base) const
    {
        return static_cast<int32_t>(reinterpret_cast<intptr_t>(base) - reinterpret_cast<intptr_t>(this));
    }

    const int32_t* table = nullptr;  // the first word
    int32_t offsets[3] = {};
};

}  // namespace KRT
