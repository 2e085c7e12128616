// The suite broker: the suite tables the host hands out by name and version
// (broker.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kvhost {

struct HostState;

struct SuiteRegistry {
    void Register(const std::string& name, int32_t version, const void* table) {
        tables[{name, version}] = table;
    }
    std::map<std::pair<std::string, int32_t>, const void*> tables;
};

// The broker's two functions; the record's broker pointer is set by the host.
void InstallBroker(HostState& h);

}  // namespace kvhost
