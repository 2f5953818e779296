// The little a program without the C runtime needs: the kernel32 functions
// the MSVC-ABI host calls, a heap over HeapAlloc, a growable byte block, and
// text output to the standard handles.
//
// Built only for i686-pc-windows-msvc with -ffreestanding (no C or C++
// library); win32_runtime.cpp also defines what the compiler itself may call
// (memcpy, memset, operator new/delete, _purecall). Single-threaded: the host
// runs on one thread. Allocation failure ends the process with a message.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, uint32_t size, uint32_t* written,
                                              void* overlapped);
__declspec(dllimport) int __stdcall ReadFile(void* file, void* data, uint32_t size, uint32_t* read, void* overlapped);
__declspec(dllimport) void* __stdcall CreateFileW(const wchar_t* name, uint32_t access, uint32_t share,
                                                  void* security, uint32_t disposition, uint32_t flags, void* tmpl);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) void* __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, uint32_t flags, size_t size);
__declspec(dllimport) void* __stdcall HeapReAlloc(void* heap, uint32_t flags, void* block, size_t size);
__declspec(dllimport) int __stdcall HeapFree(void* heap, uint32_t flags, void* block);
__declspec(dllimport) const wchar_t* __stdcall GetCommandLineW();
__declspec(dllimport) uint32_t __stdcall GetLastError();
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t code);

// Ours (win32_runtime.cpp); the compiler may also call them for copies and fills.
void* __cdecl memcpy(void* to, const void* from, size_t n);
void* __cdecl memset(void* to, int value, size_t n);
}

namespace rt {

inline constexpr uint32_t kStdOutput = static_cast<uint32_t>(-11);
inline constexpr uint32_t kStdError = static_cast<uint32_t>(-12);
inline void* const kInvalidHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

void* allocate(size_t size);           // never null
void* reallocate(void* block, size_t size);
void release(void* block);             // null is ignored

bool equalBytes(const void* a, const void* b, size_t n);

// A growable byte block; grows by doubling so appends stay linear.
struct Bytes {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;

    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { release(data); }
    void append(const void* bytes, uint32_t n);
    void clear() { size = 0; }
};

// Text to standard error, built up piece by piece; `line` ends it.
class Say {
public:
    Say& operator<<(const char* text);
    Say& operator<<(const wchar_t* text);  // ASCII shown, anything else as '?'
    Say& operator<<(uint32_t value);
    Say& operator<<(int32_t value);
    void line();

private:
    char text_[512];
    uint32_t used_ = 0;
};

// Whole files through kernel32; false (with a line on standard error) on failure.
bool readFile(const wchar_t* path, Bytes& into);
bool writeFile(const wchar_t* path, const uint8_t* data, uint32_t size);

// The process's arguments split by the Windows rules (quotes, backslashes).
// The strings live until the process ends.
struct Arguments {
    wchar_t** items = nullptr;
    int count = 0;
};
Arguments commandLine();

bool sameText(const wchar_t* a, const wchar_t* b);
bool sameText(const char* a, const char* b);
// A decimal number, or false.
bool parseNumber(const wchar_t* text, uint32_t& value);

}  // namespace rt

// Placement new; there is no <new> without the C++ library.
inline void* operator new(size_t, void* place) noexcept { return place; }
