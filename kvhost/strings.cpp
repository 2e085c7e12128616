// The string service: the host loads the effect's table and hands out texts.
#include <cstring>

#include "kvhost/strings.h"

#include "kvhost/host_state.h"

namespace kvhost {
namespace {

// A bound on the entries the host reads from a table it is handed: a count
// beyond it is taken for a broken descriptor.
constexpr uint64_t kMaxEntries = 4096;

StringTable* Find(HostState& h, void* table) {
    for (auto& t : h.strings.tables)
        if (t.get() == table) return t.get();
    return nullptr;
}

int32_t LoadStrings(void** table_ref, int32_t /*id*/) {
    HostState* hp = HostState::Current();
    if (!hp) return kv::ErrHostService;
    HostState& h = *hp;
    if (int32_t err = h.Enter("HostLoadStrings")) return err;
    if (!table_ref || !*table_ref) return kv::ErrHostService;
    const auto* desc = static_cast<const kv::StringTableDesc*>(*table_ref);
    if (!desc->entries || desc->count == 0 || desc->count > kMaxEntries) return kv::ErrHostService;

    h.strings.loaded_desc = *desc;
    h.strings.loaded_raw_entries.assign(desc->entries, desc->entries + desc->count);
    auto table = std::make_unique<StringTable>();
    const auto& tr = h.strings.translation;
    for (uint64_t i = 0; i < desc->count; ++i) {
        const char* s = desc->entries[i].text;
        if (!s) break;  // the end entry
        const char* eq = std::strchr(s, '=');
        auto it = tr.find(int(i));
        table->texts.emplace_back(it != tr.end() ? it->second : std::string(eq ? eq + 1 : s));
    }
    // The host answers with its own table; the effect must keep using it.
    *table_ref = table.get();
    h.strings.tables.push_back(std::move(table));
    h.ledger.Open("strings");
    return 0;
}

const char* GetString(void* table, int32_t index, int32_t, int32_t) {
    HostState* hp = HostState::Current();
    if (!hp || hp->Enter("HostGetString")) return nullptr;
    StringTable* t = Find(*hp, table);
    if (!t || index < 0 || size_t(index) >= t->texts.size()) return nullptr;
    return t->texts[size_t(index)].c_str();
}

int32_t DisposeStrings(void** table_ref) {
    HostState* hp = HostState::Current();
    if (!hp) return kv::ErrHostService;
    HostState& h = *hp;
    int32_t err = h.Enter("HostDisposeStrings");
    if (!table_ref) return kv::ErrHostService;
    auto& list = h.strings.tables;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == *table_ref) {
            list.erase(list.begin() + long(i));
            h.ledger.Close("strings");
            *table_ref = nullptr;
            return err;
        }
    // Not one of ours (the effect's own descriptor after a failed load):
    // nothing to free.
    return err;
}

}  // namespace

void InstallStrings(HostState& h) {
    h.in.load_strings = LoadStrings;
    h.in.get_string = GetString;
    h.in.dispose_strings = DisposeStrings;
}

}  // namespace kvhost
