/*
 * Loads a shared library, finds one entry symbol in it and ties the library's lifetime to a Module
 * object. Open goes through OpenLib and FindSym and hands out an object only when both succeed.
 * The destructor unloads the library, so a pointer taken from entry() must not be called once its
 * Module is gone.
 */
#include "kvhost/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kvhost {

// The only platform seam of the host: open a library, find a symbol, close it.
namespace {
#if defined(_WIN32)
void* OpenLib(const std::string& path, std::string* error) {
    HMODULE h = LoadLibraryA(path.c_str());
    if (!h) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(h);
}
void* FindSym(void* lib, const std::string& name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name.c_str()));
}
void CloseLib(void* lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
#else
void* OpenLib(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved function fail here, with a message, and not at its first call;
    // RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        *error = "cannot load " + path + ": " + (e ? e : "unknown error");
    }
    return h;
}
void* FindSym(void* lib, const std::string& name) { return dlsym(lib, name.c_str()); }
void CloseLib(void* lib) { dlclose(lib); }
#endif
}  // namespace

std::unique_ptr<Module> Module::Open(const std::string& path, std::string* error,
                                     const std::string& entry_name) {
    std::string ignored;
    if (!error) error = &ignored;
    void* lib = OpenLib(path, error);
    if (!lib) return nullptr;
    void* sym = FindSym(lib, entry_name);
    if (!sym) {
        *error = path + " has no entry point " + entry_name;
        // No Module owns the library yet, so it has to be closed by hand.
        CloseLib(lib);
        return nullptr;
    }
    std::unique_ptr<Module> m(new Module);
    m->lib_ = lib;
    m->entry_ = reinterpret_cast<kv::EffectMainFn>(sym);
    return m;
}

Module::~Module() {
    if (lib_) CloseLib(lib_);
}

}  // namespace kvhost
