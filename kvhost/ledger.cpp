/*
 * Keeps two running totals per key under one mutex, so threads may record and ask at once. A key
 * first appears when opened or closed; asking about an unknown one gives 0 and adds nothing.
 */
#include "kvhost/ledger.h"

namespace kvhost {

void Ledger::Open(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[key].opened;
}

void Ledger::Close(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[key].closed;
}

// Negative when the key was closed more often than opened.
int64_t Ledger::Outstanding(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second.opened - it->second.closed;
}

int64_t Ledger::Opened(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second.opened;
}

// Takes no lock itself: Unbalanced does, and the mutex is not recursive.
bool Ledger::Balanced() const { return Unbalanced().empty(); }

std::string Ledger::Unbalanced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const auto& [key, c] : counts_)
        if (c.opened != c.closed)
            s += key + ": opened " + std::to_string(c.opened) + ", closed " +
                 std::to_string(c.closed) + "\n";
    return s;
}

}  // namespace kvhost
