// Run totals and the terminal summary of a trace.
#include "trace/summary.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

namespace lirn {

namespace {

// A missing key and a text value both give 0, so callers can add the result without checking. A
// double is cut toward zero: 12.9 counts as 12.
int64_t whole_attribute(const Span& span, const char* key) {
    const SpanValue* value = span.find(key);
    if (!value) return 0;
    if (const auto* whole = std::get_if<int64_t>(value)) return *whole;
    if (const auto* number = std::get_if<double>(value)) return static_cast<int64_t>(*number);
    return 0;
}

std::string text_attribute(const Span& span, const char* key) {
    const SpanValue* value = span.find(key);
    return value ? span_value_text(*value) : "";
}

std::string milliseconds(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1e6);
    return text;
}

}  // namespace

TraceTotals trace_totals(const std::vector<Span>& spans) {
    TraceTotals totals;
    totals.spans = spans.size();
    std::set<std::string> lanes;
    // Ids of spans with a failed child. The last loop needs this set complete, because a child may
    // stand before or after its parent in `spans`.
    std::unordered_set<SpanId> failed_parents;
    for (const Span& span : spans) {
        // A start of 0 means none has been taken yet, so the first span sets it and later ones can
        // only lower it.
        if (totals.start_ns == 0 || span.start_ns < totals.start_ns) totals.start_ns = span.start_ns;
        totals.end_ns = std::max(totals.end_ns, span.end_ns);
        lanes.insert(span.lane);
        KindTotals& kind = totals.by_kind[span.kind];
        ++kind.count;
        // Nested spans each add their whole duration, so the kinds overlap: a 10 ms task around an
        // 8 ms model call adds 18 ms over the two rows.
        kind.total_ns += span.end_ns - span.start_ns;
        if (span.failed) {
            ++kind.failed;
            failed_parents.insert(span.parent_id);
        }
        if (span.kind == "model") {
            // An absent attribute leaves its side of the slash empty, so a model span with neither
            // is counted under "/".
            ModelTotals& model =
                totals.by_model[text_attribute(span, "gen_ai.system") + "/" + text_attribute(span, "gen_ai.request.model")];
            ++model.calls;
            model.input_tokens += whole_attribute(span, "gen_ai.usage.input_tokens");
            model.output_tokens += whole_attribute(span, "gen_ai.usage.output_tokens");
            model.tokens += whole_attribute(span, "lirn.usage.tokens");
        }
    }
    std::unordered_set<SpanId> failed_ids;
    for (const Span& span : spans) {
        if (span.failed) failed_ids.insert(span.span_id);
    }
    for (const Span& span : spans) {
        // Keeps the innermost failure of a chain: when a run, its task and the task's model call
        // all failed, the first two are in `failed_parents` and only the call is listed.
        if (!span.failed || failed_parents.count(span.span_id)) continue;
        // A try that a later one made good is no failure of the run.
        if (span.kind == "attempt" && !failed_ids.count(span.parent_id)) continue;
        // Points into the caller's vector, so the totals must not outlive it or be used after it
        // reallocates.
        totals.failures.push_back(&span);
    }
    totals.lanes = lanes.size();
    return totals;
}

void print_trace_summary(const std::vector<Span>& spans, std::ostream& out) {
    TraceTotals totals = trace_totals(spans);
    size_t failed = 0;
    // Counts every failed span, including parents and retried attempts, so it can exceed the
    // number of entries under "failures:".
    for (const auto& [kind, entry] : totals.by_kind) failed += entry.failed;
    out << "trace: " << totals.spans << " spans in " << totals.lanes << " lanes, "
        << milliseconds(totals.end_ns - totals.start_ns) << ", " << failed << " failed\n\n";
    char row[160];
    std::snprintf(row, sizeof row, "  %-12s %8s %8s %14s\n", "kind", "spans", "failed", "total time");
    out << row;
    for (const auto& [kind, entry] : totals.by_kind) {
        std::snprintf(row, sizeof row, "  %-12s %8zu %8zu %14s\n", kind.c_str(), entry.count, entry.failed,
                      milliseconds(entry.total_ns).c_str());
        out << row;
    }
    if (!totals.by_model.empty()) {
        out << "\n";
        std::snprintf(row, sizeof row, "  %-28s %6s %14s %14s %10s\n", "model", "calls", "input tokens", "output tokens",
                      "tokens");
        out << row;
        for (const auto& [model, entry] : totals.by_model) {
            // The casts match %lld on platforms where int64_t is `long` rather than `long long`.
            std::snprintf(row, sizeof row, "  %-28s %6zu %14lld %14lld %10lld\n", model.c_str(), entry.calls,
                          static_cast<long long>(entry.input_tokens), static_cast<long long>(entry.output_tokens),
                          static_cast<long long>(entry.tokens));
            out << row;
        }
    }
    if (!totals.failures.empty()) {
        out << "\nfailures:\n";
        for (const Span* span : totals.failures) {
            out << "  " << span->name << " [" << span->lane << "] " << span->file << ":" << span->line << ": "
                << span->error << "\n";
        }
    }
}

}  // namespace lirn
