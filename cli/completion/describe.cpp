// Describe: what the CLI11 tables say of a command, read into plain records.
#include <cctype>
#include <functional>
#include <string_view>

#include "cli/completion/completion.h"

namespace dcli::completion {
namespace {

// The loop goes one step past the last character so that the text after the final separator is
// kept too. Empty parts are kept as well: "a::b" gives "a", "" and "b", and empty text gives one
// empty part.
std::vector<std::string> Split(std::string_view text, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == at) {
            parts.emplace_back(text.substr(from, i - from));
            from = i + 1;
        }
    return parts;
}

// Matches `word` alone or followed by something other than a letter or digit, so "FILE(x)" is a
// FILE but "FILENAME" is not. Case matters.
bool IsWord(std::string_view word, std::string_view part) {
    return part == word || (part.size() > word.size() && part.substr(0, word.size()) == word &&
                            !std::isalnum(static_cast<unsigned char>(part[word.size()])));
}

// CLI11's Range validator: "INT in [0 - 9]". A short range is worth offering.
bool SmallRange(const std::string& part, std::vector<std::string>* values) {
    const size_t open = part.find(" in [");
    const size_t dash = part.find(" - ", open);
    // An empty part fails the first test, so back() is not reached on an empty string.
    if (open == std::string::npos || dash == std::string::npos || part.back() != ']') return false;
    try {
        size_t used = 0;
        // For "INT in [0 - 9]", `open` is 3 and `dash` is 9, so the low text is one character at 8
        // and the high text one character at 12, the closing bracket left off.
        const std::string low_text = part.substr(open + 5, dash - open - 5);
        const std::string high_text = part.substr(dash + 3, part.size() - dash - 4);
        const long low = std::stol(low_text, &used);
        // stol stops quietly at the first character it can't use, reading "0.5" as 0; comparing
        // the length used turns such ranges away.
        if (used != low_text.size()) return false;
        const long high = std::stol(high_text, &used);
        // A span of 15 gives at most 16 values. They are pushed only once both ends have passed,
        // so a rejected range leaves `values` as it was.
        if (used != high_text.size() || high < low || high - low > 15) return false;
        for (long v = low; v <= high; ++v) values->push_back(std::to_string(v));
        return true;
    } catch (const std::exception&) {
        return false;  // not two integers
    }
}

Argument Read(const CLI::Option& o) {
    Argument a;
    a.help = o.get_description();
    if (!o.nonpositional()) {
        a.names = {o.get_name(true)};
        a.takes = TakesOf(o.get_type_name(), true, &a.values);
        a.required = o.get_required();
        a.repeats = o.get_items_expected_max() > 1;
        return a;
    }
    // Long names go last because the zsh writer labels an option's value with names.back().
    for (const std::string& s : o.get_snames()) a.names.push_back("-" + s);
    for (const std::string& l : o.get_lnames()) a.names.push_back("--" + l);
    const bool flag = o.get_expected_max() == 0 || o.get_type_size_max() == 0;
    a.takes = flag ? Takes::Nothing : TakesOf(o.get_type_name(), false, &a.values);
    return a;
}

void ReadInto(const CLI::App& app, Command& c, bool group = false) {
    for (const CLI::Option* o : app.get_options({})) {
        if (o->get_group().empty()) continue;              // hidden
        if (group && o == app.get_help_ptr()) continue;  // an option group's copy of the help flag
        Argument a = Read(*o);
        (o->nonpositional() ? c.options : c.positionals).push_back(std::move(a));
    }
    // With a filter argument, even an empty one, CLI11 lists the declared subcommands; without it,
    // only those parsed from the command line. Named ones recurse through Describe, while an
    // unnamed one adds to the same `c`.
    for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>{})) {
        if (sub->get_name().empty()) {
            ReadInto(*sub, c, true);  // an option group
        } else if (!sub->get_group().empty()) {
            c.subcommands.push_back(Describe(*sub, sub->get_name()));
        }
    }
}

}  // namespace

Takes TakesOf(const std::string& type_name, bool positional, std::vector<std::string>* values) {
    // Cleared first, so that only a OneOf result leaves anything in `values`.
    values->clear();
    // IsMember: "TEXT:{1,1/2,1/4}"; a transformer's "{name->value,...}" takes the names.
    const size_t set = type_name.find(":{");
    if (set != std::string::npos && type_name.back() == '}') {
        // For "TEXT:{1,1/2,1/4}", `set` is 4, and the 9 characters from 6 on are the list without
        // its braces. The set is handled before the split at ':' below, which would break a value
        // holding a colon.
        for (std::string v : Split(std::string_view(type_name).substr(set + 2, type_name.size() - set - 3), ','))
            values->push_back(v.substr(0, v.find("->")));
        return Takes::OneOf;
    }
    // The first part that is recognised decides. "INT:INT in [0 - 9]" passes over "INT" and then
    // gives the ten digits; a range too long to offer ends as Text.
    for (const std::string& part : Split(type_name, ':')) {
        if (SmallRange(part, values)) return Takes::OneOf;
        if (IsWord("DIR", part)) return Takes::Folder;
        if (IsWord("FILE", part) || IsWord("PATH", part)) return Takes::File;
    }
    // A positional is a file unless its type says it is a number.
    const std::string base = type_name.substr(0, type_name.find(':'));
    const bool number = base == "INT" || base == "UINT" || base == "FLOAT" || base == "NUMBER";
    return positional && !number ? Takes::File : Takes::Text;
}

Command Describe(const CLI::App& app, const std::string& name) {
    Command c;
    c.name = name;
    c.help = app.get_description();
    ReadInto(app, c);
    return c;
}

}  // namespace dcli::completion
