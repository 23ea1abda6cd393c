// The `date` module: calendar dates as texts, in the local time zone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace lirn {

// Runs date->fn(args). No value means the module has no such function, which
// the dispatch reports as an unknown builtin.
std::optional<LirnValue> date_module_call(const std::string& fn, const std::vector<LirnValue>& args);

// Fields of a date text "Y-M-DTh:m:s"; unread fields are 0.
struct DateFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

DateFields read_date_text(const std::string& text);
std::string zero_pad(long long value, size_t width);
std::string date_format(const std::string& date, const std::string& pattern);
std::string date_add(const std::string& date, long long amount, const std::string& unit);
double date_diff(const std::string& a, const std::string& b, const std::string& unit);

}  // namespace lirn
