// Linked into the element's tests in sanitized builds. GLib allocates one
// block in its library constructor and never frees it; the leak report needs
// whole stacks (GLib has no frame pointers) to tell that block, made under
// _dl_init, from a leak of ours.
extern "C" {

__attribute__((visibility("default"))) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

__attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }

}  // extern "C"
