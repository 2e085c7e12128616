// BashScript: a completion function for bash alone (complete, compgen,
// compopt), its tables written as case statements keyed by the subcommands
// chosen so far ("" for the command itself, "farm submit" deeper down).
#include <functional>

#include "cli/base/join.h"
#include "cli/completion/completion.h"
#include "cli/completion/shell_words.h"

namespace dcli::completion {
namespace {

// These words are a contract with the script below: its offer function acts on file, folder and
// oneof, and its word loop skips the next word unless the kind is nothing.
const char* Kind(Takes t) {
    switch (t) {
        case Takes::Nothing: return "nothing";
        case Takes::Text: return "text";
        case Takes::File: return "file";
        case Takes::Folder: return "folder";
        case Takes::OneOf: return "oneof";
    }
    // For a value outside the enum: text makes the script skip the option's value and offer
    // nothing.
    return "text";
}

// Each word is quoted by itself, so one with a space stays one element of the bash array.
std::string WordList(const std::vector<std::string>& words) {
    return Join(words, " ", [](const std::string& w) { return ShellQuote(w); });
}

// What one argument takes, as a case branch's body.
std::string TakeBody(const Argument& a, const std::string& f) {
    // Only oneof sets the words; for the other kinds the generated function has emptied them
    // before its case.
    std::string body = f + "_take=" + Kind(a.takes);
    if (a.takes == Takes::OneOf) body += "; " + f + "_words=(" + WordList(a.values) + ")";
    return body;
}

// Visits a command before its subcommands, with the path the script builds while reading words: ""
// for the command itself, then "farm", then "farm submit".
void Walk(const Command& c, const std::string& path, const std::function<void(const Command&, const std::string&)>& visit) {
    visit(c, path);
    for (const Command& sub : c.subcommands) Walk(sub, path.empty() ? sub.name : path + " " + sub.name, visit);
}

}  // namespace

namespace {

// The case arms of the script's lookups, one per subcommand path, option
// and positional, for the functions named after `f`.
struct BashTables {
    // Each string is a run of finished case arms, pasted in front of a default arm by BashScript.
    std::string subcommands, options, takes, positionals;
};

BashTables TablesOf(const Command& command, const std::string& f) {
    BashTables t;
    std::string& subcommands = t.subcommands;
    std::string& options = t.options;
    std::string& takes = t.takes;
    std::string& positionals = t.positionals;
    Walk(command, "", [&](const Command& c, const std::string& path) {
        const std::string key = ShellQuote(path);
        // A command without subcommands gets no arm and falls to the default, which empties the
        // words; the script then turns to positionals.
        if (!c.subcommands.empty()) {
            std::vector<std::string> names;
            for (const Command& s : c.subcommands) names.push_back(s.name);
            subcommands += "        " + key + ") " + f + "_words=(" + WordList(names) + ") ;;\n";
        }
        std::vector<std::string> names;
        for (const Argument& o : c.options) {
            names.insert(names.end(), o.names.begin(), o.names.end());
            // Every spelling of an option gets its own arm. The key is quoted with its bar, as a
            // bare | in a case pattern would separate two alternatives.
            for (const std::string& n : o.names)
                takes += "        " + ShellQuote(path + "|" + n) + ") " + TakeBody(o, f) + " ;;\n";
        }
        options += "        " + key + ") " + f + "_words=(" + WordList(names) + ") ;;\n";
        for (size_t i = 0; i < c.positionals.size(); ++i) {
            const Argument& p = c.positionals[i];
            // The star stays outside the quotes so that bash reads it as a wildcard. With a fixed
            // positional 0 and a repeating one after it, index 0 hits the first arm and 1, 2, 3
            // the star, because arms are tried in order.
            const std::string at = ShellQuote(path + "|") + (p.repeats ? "*" : std::to_string(i));
            positionals += "        " + at + ") " + TakeBody(p, f) + " ;;\n";
        }
    });
    return t;
}

}  // namespace

std::string BashScript(const Command& command) {
    // Starts the name of each function and shared variable in the script, since bash functions
    // live in one namespace with the user's own.
    const std::string f = "_" + FunctionName(command.name);
    const BashTables t = TablesOf(command, f);
    const std::string &subcommands = t.subcommands, &options = t.options, &takes = t.takes,
                      &positionals = t.positionals;

    std::string s;
    s += "# bash completion for " + command.name + ", made from the command's own option tables.\n";
    s += "# Source it, or put it in bash-completion's folder as \"" + command.name + "\".\n\n";
    s += f + "_subcommands() {  # $1: the subcommands chosen so far\n    case $1 in\n" + subcommands +
         "        *) " + f + "_words=() ;;\n    esac\n}\n\n";
    s += f + "_options() {\n    case $1 in\n" + options + "        *) " + f + "_words=() ;;\n    esac\n}\n\n";
    s += "# What option $2 of the subcommands $1 takes: nothing (a flag), text, file, folder or oneof.\n";
    // An option not in the table counts as a flag, so the word after it is not taken for its
    // value.
    s += f + "_takes() {\n    " + f + "_words=()\n    case \"$1|$2\" in\n" + takes + "        *) " + f +
         "_take=nothing ;;\n    esac\n}\n\n";
    s += "# What positional $2 (from 0) of the subcommands $1 takes.\n";
    // A position past the last one takes nothing, so nothing is offered.
    s += f + "_positional() {\n    " + f + "_words=()\n    case \"$1|$2\" in\n" + positionals + "        *) " + f +
         "_take=nothing ;;\n    esac\n}\n\n";
    s += "# COMPREPLY for the word $1 from " + f + "_take and " + f + "_words.\n";
    // mapfile makes one reply per line, which keeps file names with spaces whole. Text and nothing
    // match no arm and leave COMPREPLY empty.
    s += f + "_offer() {\n"
         "    local w\n"
         "    COMPREPLY=()\n"
         "    case $" + f + "_take in\n"
         "        file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$1\") ;;\n"
         "        folder) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$1\") ;;\n"
         "        oneof) for w in \"${" + f + "_words[@]}\"; do [[ $w == \"$1\"* ]] && COMPREPLY+=(\"$w\"); done ;;\n"
         "    esac\n"
         "}\n\n";
    // The helpers set _take and _words in this function's locals, which bash lets called functions
    // see, so nothing leaks into the user's shell. After "farm submit x" the path is "farm submit"
    // and count is 1, so positional 1 is looked up. For "--scale=1" split in three, the word
    // before the cursor's is "=", so the option is found two back; with the cursor on the "="
    // itself it is one back.
    s += f + "() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} path= word sub i skip=0 count=0 found\n"
         "    local " + f + "_take=nothing\n"
         "    local -a " + f + "_words=()\n"
         "    # The subcommands chosen so far, and how many positionals follow them;\n"
         "    # an option's value is skipped (bash splits --opt=value at the =).\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        word=${COMP_WORDS[i]}\n"
         "        if [[ $word == = ]]; then skip=1; continue; fi\n"
         "        if ((skip)); then skip=0; continue; fi\n"
         "        if [[ $word == -?* ]]; then\n"
         "            " + f + "_takes \"$path\" \"$word\"\n"
         "            [[ $" + f + "_take == nothing ]] || skip=1\n"
         "            continue\n"
         "        fi\n"
         "        " + f + "_subcommands \"$path\"\n"
         "        found=0\n"
         "        for sub in \"${" + f + "_words[@]}\"; do\n"
         "            if [[ $word == \"$sub\" ]]; then path=${path:+$path }$word; count=0; found=1; break; fi\n"
         "        done\n"
         "        ((found)) || count=$((count + 1))\n"
         "    done\n"
         "    [[ $cur == = ]] && cur=\n"
         "    if ((skip)); then  # an option's value\n"
         "        word=${COMP_WORDS[COMP_CWORD-1]}\n"
         "        [[ $word == = ]] && word=${COMP_WORDS[COMP_CWORD-2]}\n"
         "        " + f + "_takes \"$path\" \"$word\"\n"
         "        " + f + "_offer \"$cur\"\n"
         "    elif [[ $cur == --*=* ]]; then  # --opt=value in one word\n"
         "        " + f + "_takes \"$path\" \"${cur%%=*}\"\n"
         "        " + f + "_offer \"${cur#*=}\"\n"
         "        word=${cur%%=*}=\n"
         "        COMPREPLY=(\"${COMPREPLY[@]/#/$word}\")\n"
         "    elif [[ $cur == -* ]]; then\n"
         "        " + f + "_options \"$path\"\n"
         "        " + f + "_take=oneof\n"
         "        " + f + "_offer \"$cur\"\n"
         "    else\n"
         "        " + f + "_subcommands \"$path\"\n"
         "        if ((${#" + f + "_words[@]})); then\n"
         "            " + f + "_take=oneof\n"
         "        else\n"
         "            " + f + "_positional \"$path\" \"$count\"\n"
         "        fi\n"
         "        " + f + "_offer \"$cur\"\n"
         "    fi\n"
         "    return 0\n"
         "}\n\n";
    // Registers under the command's real name, not the function's form of it.
    s += "complete -F " + f + " " + ShellQuote(command.name) + "\n";
    return s;
}

}  // namespace dcli::completion
