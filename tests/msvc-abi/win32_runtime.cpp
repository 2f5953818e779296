/*
 * Supplies memory, text, file and command-line routines built straight on kernel32, for a program
 * with no C runtime behind it. Operator new and the growable byte block draw on one process heap
 * through allocate and reallocate, which end the process when the heap is exhausted, so callers
 * need no null check. Messages are gathered in a fixed buffer inside a Say object and go out when
 * line is called, which lets the out-of-memory path report without asking for memory. The file
 * routines report a failure and return false, leaving the next step to their caller.
 */
#include "win32_runtime.h"

// What the compiler may call on its own: block copies and fills, the global
// allocation functions behind new and delete (the deleting destructors call
// the sized one), and the entry of an abstract class's vtable.
extern "C" {
void* __cdecl memcpy(void* to, const void* from, size_t n)
{
    void* result = to;
    // A byte loop written in C++ could be compiled into a call to memcpy itself and recurse. The
    // instruction moves forward and advances to, which is why result was saved first; an n of 0
    // copies nothing.
    __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
    return result;
}

void* __cdecl memset(void* to, int value, size_t n)
{
    void* result = to;
    __asm__ volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(value) : "memory");
    return result;
}

int __cdecl _purecall()
{
    (rt::Say() << "msvc-abi-host: pure virtual function called").line();
    ExitProcess(3);
}
}

void* operator new(size_t size) { return rt::allocate(size); }
void operator delete(void* block) noexcept { rt::release(block); }
void operator delete(void* block, size_t) noexcept { rt::release(block); }

namespace rt {

namespace {

void* processHeap()
{
    static void* heap = nullptr;  // plain static: no thread-safe guard needed, one thread
    if (heap == nullptr) heap = GetProcessHeap();
    return heap;
}

void outOfMemory(size_t size)
{
    (Say() << "msvc-abi-host: out of memory for " << static_cast<uint32_t>(size) << " bytes").line();
    ExitProcess(3);
}

}  // namespace

void* allocate(size_t size)
{
    void* block = HeapAlloc(processHeap(), 0, size == 0 ? 1 : size);
    if (block == nullptr) outOfMemory(size);
    return block;
}

void* reallocate(void* block, size_t size)
{
    if (block == nullptr) return allocate(size);
    void* grown = HeapReAlloc(processHeap(), 0, block, size == 0 ? 1 : size);
    if (grown == nullptr) outOfMemory(size);
    return grown;
}

void release(void* block)
{
    if (block != nullptr) HeapFree(processHeap(), 0, block);
}

bool equalBytes(const void* a, const void* b, size_t n)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

void Bytes::append(const void* bytes, uint32_t n)
{
    if (size + n > capacity) {
        // Capacity starts at 4096 and doubles until the new bytes fit: 5000 bytes into an empty
        // block want 8192. Growth may move the data, so bytes must not point into this block.
        uint32_t want = capacity < 4096 ? 4096 : capacity;
        while (want < size + n) want *= 2;
        data = static_cast<uint8_t*>(reallocate(data, want));
        capacity = want;
    }
    memcpy(data + size, bytes, n);
    size += n;
}

// One character of text_ is held back for the newline that line adds, so 511 fit and the rest of a
// longer message is dropped.
Say& Say::operator<<(const char* text)
{
    while (text != nullptr && *text != 0 && used_ < sizeof text_ - 1) text_[used_++] = *text++;
    return *this;
}

Say& Say::operator<<(const wchar_t* text)
{
    while (text != nullptr && *text != 0 && used_ < sizeof text_ - 1) {
        const wchar_t c = *text++;
        text_[used_++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return *this;
}

Say& Say::operator<<(uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && used_ < sizeof text_ - 1) text_[used_++] = digits[--n];
    return *this;
}

Say& Say::operator<<(int32_t value)
{
    if (value < 0) {
        *this << "-";
        // Negating in unsigned arithmetic also covers the lowest value: -2147483648 becomes
        // 2147483648, which int32_t cannot hold.
        return *this << (0u - static_cast<uint32_t>(value));
    }
    return *this << static_cast<uint32_t>(value);
}

void Say::line()
{
    text_[used_++] = '\n';
    uint32_t written = 0;
    WriteFile(GetStdHandle(kStdError), text_, used_, &written, nullptr);
    used_ = 0;
}

bool readFile(const wchar_t* path, Bytes& into)
{
    constexpr uint32_t kGenericRead = 0x80000000u, kShareRead = 1, kOpenExisting = 3;
    void* file = CreateFileW(path, kGenericRead, kShareRead, nullptr, kOpenExisting, 0, nullptr);
    if (file == kInvalidHandle) {
        (Say() << "msvc-abi-host: cannot open " << path << " (error " << GetLastError() << ")").line();
        return false;
    }
    into.clear();
    uint8_t block[4096];
    for (;;) {
        uint32_t got = 0;
        if (!ReadFile(file, block, sizeof block, &got, nullptr)) {
            (Say() << "msvc-abi-host: read error in " << path << " (error " << GetLastError() << ")").line();
            CloseHandle(file);
            return false;
        }
        // A successful read of 0 bytes is the end of the file. A read error, by contrast, returns
        // with the bytes gathered so far still in into.
        if (got == 0) break;
        into.append(block, got);
    }
    CloseHandle(file);
    return true;
}

bool writeFile(const wchar_t* path, const uint8_t* data, uint32_t size)
{
    constexpr uint32_t kGenericWrite = 0x40000000u, kCreateAlways = 2;
    void* file = CreateFileW(path, kGenericWrite, 0, nullptr, kCreateAlways, 0, nullptr);
    if (file == kInvalidHandle) {
        (Say() << "msvc-abi-host: cannot create " << path << " (error " << GetLastError() << ")").line();
        return false;
    }
    bool ok = true;
    while (ok && size > 0) {
        uint32_t written = 0;
        // WriteFile may take part of the data, so the loop goes on from where it stopped; a
        // successful call that wrote 0 bytes counts as failure, or the loop would spin.
        ok = WriteFile(file, data, size, &written, nullptr) && written > 0;
        data += written;
        size -= written;
    }
    // CloseHandle stands first in the test so that the handle is closed even when a write has
    // failed.
    ok = CloseHandle(file) && ok;
    if (!ok) (Say() << "msvc-abi-host: write error in " << path << " (error " << GetLastError() << ")").line();
    return ok;
}

Arguments commandLine()
{
    // 2n backslashes and a quote: n backslashes, the quote toggles quoting;
    // 2n+1 and a quote: n and a literal quote; other backslashes are literal.
    const wchar_t* p = GetCommandLineW();
    uint32_t length = 0;
    while (p[length] != 0) ++length;
    wchar_t* text = static_cast<wchar_t*>(allocate((length + 1) * sizeof(wchar_t)));
    // n arguments take at least 2n - 1 characters, so length / 2 + 2 pointers are enough. The text
    // fits in length + 1 because each terminator but the last replaces a separator.
    wchar_t** items = static_cast<wchar_t**>(allocate((length / 2 + 2) * sizeof(wchar_t*)));
    Arguments args{items, 0};
    wchar_t* out = text;
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (*p == 0) break;
        args.items[args.count++] = out;
        bool quoted = false;
        while (*p != 0 && (quoted || (*p != L' ' && *p != L'\t'))) {
            uint32_t slashes = 0;
            while (*p == L'\\') {
                ++slashes;
                ++p;
            }
            if (*p == L'"') {
                for (uint32_t i = 0; i < slashes / 2; ++i) *out++ = L'\\';
                if (slashes % 2 == 1) *out++ = L'"';
                else quoted = !quoted;
                ++p;
            } else {
                for (uint32_t i = 0; i < slashes; ++i) *out++ = L'\\';
                if (*p != 0 && (quoted || (*p != L' ' && *p != L'\t'))) *out++ = *p++;
            }
        }
        *out++ = 0;
    }
    return args;
}

bool sameText(const wchar_t* a, const wchar_t* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool sameText(const char* a, const char* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool parseNumber(const wchar_t* text, uint32_t& value)
{
    value = 0;
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        // The limit is tested before multiplying, so the result stays within 1000000009 and cannot
        // overflow. On failure value keeps the digits read so far: 12x leaves 12.
        if (*text < L'0' || *text > L'9' || value > 100000000u) return false;
        value = value * 10 + static_cast<uint32_t>(*text - L'0');
    }
    return true;
}

}  // namespace rt
