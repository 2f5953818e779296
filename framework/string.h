// The framework's text type String<T> (T = char or unsigned short) and its
// allocator StandardAllocator<T>, both crossing the plug-in boundary by layout.
//
// Owner: a String owns its text through the allocator it names; the allocator
// is one shared object per element type and per module, created on first use
// and destroyed when the module unloads. Any thread may use them; a String is
// not synchronised. Failures: allocation failures throw std::bad_alloc (a
// negative count std::bad_array_new_length) and are not caught here.
#pragma once

#include <cstdint>
#include <new>

namespace KRT {

// Slots: 0 destroySelf, 1 allocate, 2 deallocate.
template <typename T>
class StandardAllocator {
public:
    // The module's shared instance; built the first time anyone asks.
    static StandardAllocator* shared()
    {
        static StandardAllocator instance;
        return &instance;
    }

    StandardAllocator(const StandardAllocator&) = delete;
    StandardAllocator& operator=(const StandardAllocator&) = delete;

    // Slot 0: does nothing; the shared instance is static and lives until the
    // module unloads.
    virtual void destroySelf(unsigned flags) { static_cast<void>(flags); }

    // Slot 1: storage for count elements (count bytes for char, 2 x count for
    // unsigned short) from the module's global allocation function.
    virtual T* allocate(int32_t count)
    {
        if (count < 0) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(::operator new(static_cast<std::size_t>(count) * sizeof(T)));
    }

    // Slot 2: frees storage from allocate; null is ignored.
    virtual void deallocate(T* pointer) { ::operator delete(static_cast<void*>(pointer)); }

protected:
    StandardAllocator() = default;
    ~StandardAllocator() = default;
};

// Three fields in this order: data (NUL-terminated, or null for no text),
// length (characters before the terminator), allocator (owns data).
template <typename T>
class String {
public:
    String() = default;

    // Copies text (terminator included) into storage from allocator; a null
    // text gives data null and length 0.
    String(const T* text, StandardAllocator<T>* allocator) : allocator(allocator)
    {
        int32_t n = 0;
        if (text != nullptr) {
            while (text[n] != 0) {
                ++n;
            }
        }
        assign(text, n);
    }

    // A copy of other's text, owned by the given allocator.
    String(const String& other, StandardAllocator<T>* allocator) : allocator(allocator)
    {
        assign(other.data, other.length);
    }

    String(const String&) = delete;
    String& operator=(const String&) = delete;

    ~String() { clear(); }

    // Frees the text through the string's own allocator.
    void clear()
    {
        if (data != nullptr && allocator != nullptr) {
            allocator->deallocate(data);
        }
        data = nullptr;
        length = 0;
    }

    // Character-wise comparison; a null text equals the empty text.
    bool equals(const String& other) const
    {
        if (length != other.length) {
            return false;
        }
        for (int32_t i = 0; i < length; ++i) {
            if (data[i] != other.data[i]) {
                return false;
            }
        }
        return true;
    }

    T* data = nullptr;
    int32_t length = 0;
    StandardAllocator<T>* allocator = nullptr;

private:
    void assign(const T* text, int32_t n)
    {
        if (text == nullptr) {
            return;
        }
        data = allocator->allocate(n + 1);
        for (int32_t i = 0; i <= n; ++i) {
            data[i] = text[i];
        }
        length = n;
    }
};

}  // namespace KRT
