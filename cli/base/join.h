// Items written one after another with a separator between them, each as
// `spell` writes it (as it stands by default): Join(names, ", ") is
// "a, b, c", Join(argv, " ", ShellQuote) a command line.
#pragma once

#include <string>
#include <string_view>

namespace dcli {

struct AsItStands {
    template <class T>
    const T& operator()(const T& item) const {
        return item;
    }
};

template <class Items, class Spell = AsItStands>
std::string Join(const Items& items, std::string_view separator, Spell spell = {}) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        first = false;
        out += spell(item);
    }
    return out;
}

}  // namespace dcli
