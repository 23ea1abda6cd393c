// Regular expressions with ECMAScript meaning, over PCRE2: compiled once and
// cached per thread, matched with a check between bounded slices of work so
// deadlines and cancellation stop a runaway match.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lirn {

// Called between slices of matching; throws to abandon the match.
using MatchCheck = std::function<void()>;

// One match: byte offsets of the whole match and of each group.
struct RegexMatch {
    static constexpr size_t kUnset = static_cast<size_t>(-1);
    // groups[0] is the whole match; a group that took no part is {kUnset, kUnset}.
    std::vector<std::pair<size_t, size_t>> groups;

    size_t begin() const { return groups[0].first; }
    size_t end() const { return groups[0].second; }
    bool empty() const { return begin() == end(); }
};

class Regex {
public:
    // Null when the pattern is rejected.
    static std::shared_ptr<const Regex> compile(const std::string& pattern);

    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // Calls `visit` for each successive non-overlapping match, left to right,
    // until it returns false. As with ECMAScript's global flag, the search
    // after an empty match resumes one byte further on.
    void for_each_match(const std::string& text, const MatchCheck& check,
                        const std::function<bool(const RegexMatch&)>& visit) const;
    bool search(const std::string& text, const MatchCheck& check, RegexMatch& found) const;

    // ECMAScript's GetSubstitution: $$, $&, $`, $', $1..$99 and $<name>.
    std::string substitute(const std::string& replacement, const std::string& text, const RegexMatch& match) const;

private:
    struct Code;
    explicit Regex(std::unique_ptr<Code> code);
    bool search_from(const std::string& text, size_t from, const MatchCheck& check, RegexMatch& found) const;
    size_t group_named(std::string_view name) const;

    std::unique_ptr<Code> code_;
};

}  // namespace lirn
