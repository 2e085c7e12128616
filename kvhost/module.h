// Loading an effect module by path, as the host does.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"

namespace kvhost {

class Module {
public:
    // Null with *error set when the file cannot be loaded or lacks `entry_name`.
    static std::unique_ptr<Module> Open(const std::string& path, std::string* error,
                                        const std::string& entry_name = "EffectMainExtra");
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    kv::EffectMainFn entry() const { return entry_; }

private:
    Module() = default;
    void* lib_ = nullptr;
    kv::EffectMainFn entry_ = nullptr;
};

}  // namespace kvhost
