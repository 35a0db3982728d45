#include "platform/lazy_library.h"

#if defined(KESTRIO_LAZY_LIBRARIES)
#include <dlfcn.h>
#endif

namespace kestrio::platform {

void *LazyLibrary::_open()
{
#if defined(KESTRIO_LAZY_LIBRARIES)
    // Callers fill their tables once, under a function-local static's lock, so this runs on one
    // thread at a time per table. Never closed: transfers on detached threads may run to the end.
    if (!_handle)
        _handle = ::dlopen(_soname, RTLD_NOW | RTLD_LOCAL);
    if (!_handle) {
        const char *error = ::dlerror();
        throw LibraryMissing(std::string("the ") + _what + " library " + _soname
                             + " could not be loaded (reinstall the program or its dependencies): "
                             + (error ? error : "unknown error"));
    }
#endif
    return _handle;
}

void *LazyLibrary::symbol(const char *name)
{
#if defined(KESTRIO_LAZY_LIBRARIES)
    void *handle = _open();
    if (void *address = ::dlsym(handle, name))
        return address;
    throw LibraryMissing(std::string("the ") + _what + " library " + _soname + " has no " + name
                         + " (a version too old for this program)");
#else
    (void)name;
    throw LibraryMissing(std::string("the ") + _what + " library is linked, not loaded");
#endif
}

} // namespace kestrio::platform
