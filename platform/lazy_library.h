#pragma once

#include <stdexcept>
#include <string>

namespace kestrio::platform {

// The network, archive and hashing libraries (and everything they pull in: TLS, compression,
// name lookup) are loaded when first used, not when the program starts: the window's first frame
// needs none of them. Each unit that uses one keeps a table of the functions it calls, filled here
// on first use; where the system cannot load a library, the program was linked with it instead
// and the table holds the functions themselves.
class LibraryMissing : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class LazyLibrary
{
public:
    // `soname`: the library's file name as the system's loader finds it ("libcurl.so.4");
    // `what`: what it is for, in the error text ("network").
    LazyLibrary(const char *soname, const char *what) : _soname(soname), _what(what) {}

    // The address of `symbol`, loading the library the first time; throws LibraryMissing with a
    // text that says which library and what to install.
    void *symbol(const char *symbol);

    template <typename F>
    void bind(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(symbol(name));
    }

private:
    void *_open();

    const char *_soname;
    const char *_what;
    void *_handle = nullptr;
};

} // namespace kestrio::platform

// Fills one entry of a unit's table: `slot = fn`, from the loaded library or the linked one.
#if defined(KESTRIO_LAZY_LIBRARIES)
#define KESTRIO_BIND(library, slot, fn) (library).bind((slot), #fn)
#else
#define KESTRIO_BIND(library, slot, fn) ((void)(library), (slot) = &::fn)
#endif
