// Counts every resource the effect takes from the host and gives back:
// suites, handles, string tables, worlds, parameters, channels, layers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kvhost {

class Ledger {
public:
    void Open(const std::string& key);
    // Closing what was never opened is recorded as an over-release.
    void Close(const std::string& key);

    int64_t Outstanding(const std::string& key) const;
    int64_t Opened(const std::string& key) const;
    bool Balanced() const;
    // "key: opened N, closed M" for every unbalanced key; empty when balanced.
    std::string Unbalanced() const;

private:
    struct Count {
        int64_t opened = 0;
        int64_t closed = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Count> counts_;
};

}  // namespace kvhost
