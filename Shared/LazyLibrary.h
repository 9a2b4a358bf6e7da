#pragma once

#include <dlfcn.h>
#include <initializer_list>
#include <vector>

namespace quorvel {

// Shared libraries that most runs never need (the bus, X, the superblock probe) are opened on
// first use: linking them would have the loader map each, with all it links, at every start of
// the program. A table lists the functions it calls once, as an X-macro:
//     #define FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//     QUORVEL_LAZY_TABLE(Foo, FOO_FUNCTIONS);
//     const Foo& foo() { return lazyLibrary<Foo>({"libfoo.so.1"}); }
// Callers check `loaded` before calling through it: it is set only when every library opened
// and every function was found, and otherwise every function is null.

// Opens the libraries of one table and finds its functions in them.
class LazyLoader {
public:
    explicit LazyLoader(std::initializer_list<const char*> libraries) {
        for (const char* library : libraries) {
            void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
            if (!handle)
                complete_ = false;
            else
                handles_.push_back(handle);
        }
    }
    // A table that did not load leaves nothing mapped; one that did keeps its libraries for the
    // life of the process, as its functions are called until the end.
    ~LazyLoader() {
        if (!complete_)
            for (void* handle : handles_)
                ::dlclose(handle);
    }
    LazyLoader(const LazyLoader&) = delete;
    LazyLoader& operator=(const LazyLoader&) = delete;

    // The function from the first library that has it.
    template <typename Function> void resolve(Function& function, const char* name) {
        function = nullptr;
        for (void* handle : handles_)
            if (void* symbol = ::dlsym(handle, name)) {
                function = reinterpret_cast<Function>(symbol);
                return;
            }
        complete_ = false;
    }

    bool complete() const { return complete_; }

private:
    std::vector<void*> handles_;
    bool complete_ = true;
};

// The table, loaded by the first caller (the rest wait for it) and kept.
template <typename Table> const Table& lazyLibrary(std::initializer_list<const char*> libraries) {
    static const Table table = [libraries] {
        Table loaded;
        LazyLoader loader(libraries);
        Table::resolve(loaded, loader);
        if (!loader.complete())
            return Table{};
        loaded.loaded = true;
        return loaded;
    }();
    return table;
}

} // namespace quorvel

#define QUORVEL_LAZY_MEMBER(name) decltype(&::name) name = nullptr;
// The name as the library exports it: a header may rename a function by a macro (ICU adds its
// version, "ucol_open" is "ucol_open_72"), so the name is spelt after expansion.
#define QUORVEL_LAZY_NAME(name) QUORVEL_LAZY_TEXT(name)
#define QUORVEL_LAZY_TEXT(name) #name
#define QUORVEL_LAZY_RESOLVE(name) loader.resolve(table.name, QUORVEL_LAZY_NAME(name));

// A table of pointers to the functions FUNCTIONS names, each with the type of its declaration.
#define QUORVEL_LAZY_TABLE(Table, FUNCTIONS)                                                       \
    struct Table {                                                                                 \
        FUNCTIONS(QUORVEL_LAZY_MEMBER)                                                             \
        bool loaded = false;                                                                       \
        static void resolve(Table& table, ::quorvel::LazyLoader& loader) {                         \
            FUNCTIONS(QUORVEL_LAZY_RESOLVE)                                                        \
        }                                                                                          \
    }
