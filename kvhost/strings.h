// The string service: the host loads the effect's string table and hands
// out its texts, translated where the user asked (strings.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace kvhost {

struct HostState;

// A string table as the host keeps it after loading the effect's.
struct StringTable {
    uint32_t magic = 0x4B565354;     // "KVST"
    std::vector<std::string> texts;  // the text after "=", or its translation
};

struct StringStore {
    std::map<int, std::string> translation;  // replacement texts by index
    std::vector<std::unique_ptr<StringTable>> tables;
    // The table as last loaded: the descriptor and every entry, the end entry
    // included, as handed to the host.
    kv::StringTableDesc loaded_desc{};
    std::vector<kv::StringEntry> loaded_raw_entries;
};

void InstallStrings(HostState& h);

}  // namespace kvhost
