// Run totals of a trace, and the terminal summary `lirn trace` prints.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "trace/span.h"

namespace lirn {

struct KindTotals {
    size_t count = 0;
    size_t failed = 0;
    int64_t total_ns = 0;
};

struct ModelTotals {
    size_t calls = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t tokens = 0;  // what adapters that report no split count
};

struct TraceTotals {
    size_t spans = 0;
    size_t lanes = 0;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    std::map<std::string, KindTotals> by_kind;
    std::map<std::string, ModelTotals> by_model;  // "system/model"
    // The innermost failures: failed spans whose children did not fail, without the model-call
    // attempts that a retry made good.
    std::vector<const Span*> failures;
};

TraceTotals trace_totals(const std::vector<Span>& spans);
void print_trace_summary(const std::vector<Span>& spans, std::ostream& out);

}  // namespace lirn
