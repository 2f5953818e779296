/*
 * The plug-in ABI's platform conventions: how a slot is called, how an export
 * is called, and a compile-time assertion that works in C11 and in C++11.
 * Included by <zelk/krt_plugin.h> and <zelk/krt_logging.h>. Nothing here runs,
 * allocates or fails; a platform this header does not know is refused at
 * compile time rather than called the wrong way.
 *
 * Slots. Every object that crosses the boundary starts with a pointer to its
 * table of slots (function pointers, numbered from 0), followed by its fields.
 * The library is written in C++ and its slots are member functions, so a slot
 * is called the way the platform's C++ compilers call a member function:
 *
 *   platform                  slot convention          KRT_METHOD
 *   32-bit Windows (x86)      thiscall: the object in  __attribute__((thiscall))
 *                             ECX, the other arguments  (Clang, clang-cl);
 *                             on the stack, removed by  __fastcall with an unused
 *                             the callee                second parameter (MSVC, GCC)
 *   everything else (32-bit   the C convention, the     (empty)
 *   Linux, x86-64 Linux and   object first
 *   Windows, ARM64)
 *
 * MSVC has no thiscall for plain functions, and GCC calls it an extension
 * (a warning under -pedantic). fastcall passes its first two arguments in ECX
 * and EDX and the rest as thiscall does, so a fastcall function whose second
 * parameter is a dummy is a thiscall function: MSVC and GCC use that, Clang
 * and clang-cl the thiscall attribute. KRT_SELF(type, name) declares the
 * object parameter of a slot (with the dummy where it is needed) and
 * KRT_THIS(p) passes it, so the same source serves every compiler:
 *
 *     static int32_t KRT_METHOD Buffer_addRef(KRT_SELF(KRT_MediaBuffer, self))
 *     {
 *         return ++((MyBuffer *)self)->references;
 *     }
 *     ...
 *     n = buffer->slots->addRef(KRT_THIS(buffer));   // or KRT_MediaBuffer_addRef(buffer)
 *
 * Define KRT_SLOTS_VIA_FASTCALL or KRT_SLOTS_VIA_THISCALL before including
 * to choose the other spelling (the tests run both).
 *
 * Exports (_getPlugin, KRTLog_*) are unmangled C functions with the
 * caller-cleans convention, KRT_CDECL.
 */
#ifndef ZELK_KRT_ABI_H
#define ZELK_KRT_ABI_H

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#  if !defined(KRT_SLOTS_VIA_FASTCALL) && !defined(KRT_SLOTS_VIA_THISCALL)
#    if defined(__clang__)
#      define KRT_SLOTS_VIA_THISCALL 1
#    else
#      define KRT_SLOTS_VIA_FASTCALL 1
#    endif
#  endif
#  if defined(KRT_SLOTS_VIA_FASTCALL)
#    if defined(__GNUC__)
#      define KRT_UNUSED_PARAMETER_ __attribute__((unused))
#    else
#      define KRT_UNUSED_PARAMETER_
#    endif
#    define KRT_METHOD __fastcall
#    define KRT_SELF(type, name) type *name, void *krt_edx_ KRT_UNUSED_PARAMETER_
#    define KRT_THIS(object) (object), (void *)0
#  elif defined(__GNUC__) || defined(__clang__)
#    define KRT_METHOD __attribute__((thiscall))
#    define KRT_SELF(type, name) type *name
#    define KRT_THIS(object) (object)
#  else
#    error "zelk/krt_abi.h: this compiler has no thiscall for plain functions; define KRT_SLOTS_VIA_FASTCALL"
#  endif
#  define KRT_CDECL __cdecl
#elif defined(_WIN32) || defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv) || defined(__powerpc64__)
#  define KRT_METHOD
#  define KRT_SELF(type, name) type *name
#  define KRT_THIS(object) (object)
#  if defined(_WIN32)
#    define KRT_CDECL __cdecl
#  else
#    define KRT_CDECL
#  endif
#else
#  error "zelk/krt_abi.h: unknown platform: say how its C++ compilers call a member function"
#endif

/* GCC calls thiscall on a plain function pointer an extension and says so
 * under -pedantic; the SDK headers use it on purpose. */
#if defined(__GNUC__) && !defined(__clang__) && defined(KRT_SLOTS_VIA_THISCALL) && !defined(KRT_SLOTS_VIA_FASTCALL)
#  define KRT_ABI_BEGIN_ _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wattributes\"")
#  define KRT_ABI_END_ _Pragma("GCC diagnostic pop")
#else
#  define KRT_ABI_BEGIN_
#  define KRT_ABI_END_
#endif

#if defined(__cplusplus)
#  define KRT_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#  define KRT_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Byte offset of slot n in a table of slots. */
#define KRT_SLOT_OFFSET(n) ((n) * sizeof(void (*)(void)))

#endif
