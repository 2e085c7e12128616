// The word a user most likely meant: for "did you mean" hints on unknown
// options and commands, and for files that a pattern almost names.
#pragma once

#include <span>
#include <string>

namespace dcli {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
size_t EditDistance(const std::string& a, const std::string& b);

// The candidate fewest edits from `word`, if it is close enough to be a
// slip (at most a third of the word's letters, and at least 1); "" when
// none is. Ties go to the first.
std::string Nearest(const std::string& word, std::span<const std::string> candidates);

}  // namespace dcli
