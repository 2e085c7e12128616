// ZshScript: an autoloaded completion function (#compdef), one function per
// subcommand, each an _arguments call; a command with subcommands offers
// them with _describe and hands the rest of the line to the chosen one's.
#include "cli/base/join.h"
#include "cli/completion/completion.h"
#include "cli/completion/shell_words.h"

namespace dcli::completion {
namespace {

// Text inside an _arguments entry's [help] or a message: its own specials escaped.
std::string SpecText(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\' || ch == '[' || ch == ']' || ch == ':') out += '\\';
        out += ch;
    }
    return out;
}

// A value in an action's (a b c) list: spaces, parentheses and backslashes escaped.
std::string ListWord(const std::string& word) {
    std::string out;
    for (char ch : word) {
        if (ch == ' ' || ch == '(' || ch == ')' || ch == '\\' || ch == '\'' || ch == '"' || ch == '$' || ch == '`')
            out += '\\';
        out += ch;
    }
    return out;
}

std::string Action(const Argument& a) {
    switch (a.takes) {
        case Takes::File: return "_files";
        case Takes::Folder: return "_files -/";
        case Takes::OneOf: {
            return "(" + Join(a.values, " ", ListWord) + ")";
        }
        default: return " ";  // a value, nothing to offer
    }
}

// One option's _arguments entry, e.g. (-q --quiet){-q,--quiet}[No progress] or --scale=[Render scale]:scale:(1 1/2 1/4).
std::string OptionSpec(const Argument& o) {
    std::string help = "[" + SpecText(o.help) + "]";
    std::string value;
    if (o.takes != Takes::Nothing) value = ":" + SpecText(o.names.back().substr(o.names.back().find_first_not_of('-'))) + ":" + Action(o);
    auto spelled = [&](const std::string& name) {
        if (o.takes == Takes::Nothing) return name;
        return name + (name.size() > 2 && name[1] == '-' ? "=" : "+");  // --opt=V or --opt V; -o V or -oV
    };
    if (o.names.size() == 1) return ShellQuote(spelled(o.names[0]) + help + value);
    const std::string each = Join(o.names, ",", [&](const std::string& n) { return ShellQuote(spelled(n)); });
    return ShellQuote("(" + Join(o.names, " ") + ")") + "{" + each + "}" + ShellQuote(help + value);
}

std::string PositionalSpec(const Argument& p, size_t index) {
    const std::string at = p.repeats ? "*" : std::to_string(index + 1);
    return ShellQuote(at + (p.required || p.repeats ? ":" : "::") + SpecText(p.names[0]) + ":" + Action(p));
}

void Write(const Command& c, const std::string& function, std::string& out) {
    std::string specs;
    for (const Argument& o : c.options) specs += " \\\n    " + OptionSpec(o);
    if (c.subcommands.empty()) {
        for (size_t i = 0; i < c.positionals.size(); ++i) specs += " \\\n    " + PositionalSpec(c.positionals[i], i);
        out += function + "() {\n  _arguments -s -S" + specs + "\n}\n\n";
        return;
    }
    std::string described, dispatch;
    for (const Command& sub : c.subcommands) {
        described += "\n    " + ShellQuote(SpecText(sub.name) + ":" + sub.help);  // name:help
        dispatch += "        " + ShellQuote(sub.name) + ") " + function + "_" + FunctionName(sub.name) + " ;;\n";
    }
    out += function + "() {\n"
           "  local curcontext=$curcontext state line\n"
           "  local -A opt_args\n"
           "  local -a subcommands\n"
           "  _arguments -C -s -S" + specs + " \\\n"
           "    '1:subcommand:->subcommand' \\\n"
           "    '*::argument:->argument'\n"
           "  case $state in\n"
           "    subcommand)\n"
           "      subcommands=(" + described + "\n      )\n"
           "      _describe -t subcommands subcommand subcommands ;;\n"
           "    argument)\n"
           "      case $words[1] in\n" + dispatch +
           "      esac ;;\n"
           "  esac\n"
           "}\n\n";
    for (const Command& sub : c.subcommands) Write(sub, function + "_" + FunctionName(sub.name), out);
}

}  // namespace

std::string ZshScript(const Command& command) {
    const std::string f = "_" + FunctionName(command.name);
    std::string s = "#compdef " + command.name + "\n";
    s += "# zsh completion for " + command.name + ", made from the command's own option tables.\n";
    s += "# Put it in a folder of $fpath as \"" + f + "\".\n\n";
    Write(command, f, s);
    s += f + " \"$@\"\n";
    return s;
}

}  // namespace dcli::completion
