/*
 * Counts the single edits between two words, and picks the candidate closest to a given word by
 * running that count on each.
 */
#include "cli/base/nearest.h"

#include <algorithm>
#include <vector>

namespace dcli {

size_t EditDistance(const std::string& a, const std::string& b) {
    // Three rows of the table: the one two back holds the swaps.
    std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the rows without copying: the oldest ends up in row, to be overwritten next time
        // round.
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

std::string Nearest(const std::string& word, std::span<const std::string> candidates) {
    const size_t most = std::max<size_t>(1, word.size() / 3);
    std::string best;
    // Starting one past the cutoff lets a single comparison enforce it and keep the first of
    // equals: seven letters allow 2 edits, so 3 is refused.
    size_t best_distance = most + 1;
    for (const std::string& c : candidates)
        if (const size_t d = EditDistance(word, c); d < best_distance) best = c, best_distance = d;
    return best;
}

}  // namespace dcli
