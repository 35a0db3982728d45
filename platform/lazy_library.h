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

// A unit lists its functions once, as X(field, function) pairs; these make the table's members and
// fill them, from the loaded library or the linked one.
#define KESTRIO_LIBRARY_SLOT(field, fn) decltype(&::fn) field = nullptr;
#if defined(KESTRIO_LAZY_LIBRARIES)
#define KESTRIO_LIBRARY_FILL(field, fn) library.bind(table.field, #fn);
#else
#define KESTRIO_LIBRARY_FILL(field, fn) table.field = &::fn;
#endif

namespace kestrio::platform {

// The table of `Table`, filled by `fill(library, table)` on first use and kept for the process
// (threads may use it to the end). Throws LibraryMissing when the library cannot be loaded, and
// tries again on the next call.
template <typename Table, typename Fill>
const Table &library_table(const char *soname, const char *what, Fill fill)
{
    static const Table loaded = [&] {
        static LazyLibrary library(soname, what);
        Table table;
        fill(library, table);
        return table;
    }();
    return loaded;
}

} // namespace kestrio::platform
