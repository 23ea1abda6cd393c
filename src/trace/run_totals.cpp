// Model-call totals of a run and their closing report.
#include "trace/run_totals.h"

#include <algorithm>
#include <cstdio>

namespace lirn {

namespace {

// Adds up finished model calls and prints them as a closing table. The ledger turns each call into
// a total of one, folds it into the entry of its provider and model, and keeps a short list of the
// slowest. Readers get a copy taken under the lock, so printing needs none. The overall sum is not
// stored but added up from the entries on request, so it agrees with the rows.
void add(ModelCallTotals& into, const ModelCallTotals& from) {
    into.calls += from.calls;
    into.failed += from.failed;
    into.retries += from.retries;
    into.input_tokens += from.input_tokens;
    into.output_tokens += from.output_tokens;
    into.tokens += from.tokens;
    into.duration_ns += from.duration_ns;
}

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

ModelCallTotals RunTotals::sum() const {
    ModelCallTotals all;
    for (const auto& [model, entry] : by_model) add(all, entry);
    return all;
}

void ModelCallLedger::record(ModelCallRecord call) {
    ModelCallTotals one{1, call.failed ? 1 : 0, call.retries, call.input_tokens, call.output_tokens, call.tokens,
                        call.duration_ns};
    std::lock_guard lock(mutex_);
    // The first call of a model creates its entry with all counts at 0. The key is built before
    // the record is moved from below.
    add(totals_.by_model[call.provider + "/" + call.model], one);
    std::vector<ModelCallRecord>& slowest = totals_.slowest;
    // Once the list is full, a call no longer than its last entry changes nothing more; on a tie
    // the earlier call stays.
    if (slowest.size() == kSlowest && slowest.back().duration_ns >= call.duration_ns) return;
    // Finds the first shorter entry and inserts before it, which keeps the longest first. With 9,
    // 5 and 4 kept, a new 6 gives 9, 6, 5, 4, and the 4 is then removed.
    auto at = std::find_if(slowest.begin(), slowest.end(),
                           [&](const ModelCallRecord& kept) { return kept.duration_ns < call.duration_ns; });
    slowest.insert(at, std::move(call));
    if (slowest.size() > kSlowest) slowest.pop_back();
}

RunTotals ModelCallLedger::totals() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released.
    return totals_;
}

int64_t ModelCallLedger::calls() const {
    std::lock_guard lock(mutex_);
    return totals_.sum().calls;
}

void print_run_totals(const RunTotals& totals, double wall_seconds, std::ostream& out) {
    ModelCallTotals all = totals.sum();
    char row[200];
    std::snprintf(row, sizeof row,
                  "\nrun totals: %lld model calls, %lld failed, %lld retries; %.2f s waiting on models "
                  "(summed over calls) in %.2f s of wall time\n",
                  static_cast<long long>(all.calls), static_cast<long long>(all.failed),
                  static_cast<long long>(all.retries), seconds(all.duration_ns), wall_seconds);
    out << row;
    // A run without model calls prints just the line above, with no empty table.
    if (totals.by_model.empty()) return;
    std::snprintf(row, sizeof row, "  %-28s %6s %6s %7s %13s %13s %10s %9s\n", "model", "calls", "failed", "retries",
                  "input tokens", "output tokens", "tokens", "time");
    out << row;
    for (const auto& [model, entry] : totals.by_model) {
        std::snprintf(row, sizeof row, "  %-28s %6lld %6lld %7lld %13lld %13lld %10lld %7.2f s\n", model.c_str(),
                      static_cast<long long>(entry.calls), static_cast<long long>(entry.failed),
                      static_cast<long long>(entry.retries), static_cast<long long>(entry.input_tokens),
                      static_cast<long long>(entry.output_tokens), static_cast<long long>(entry.tokens),
                      seconds(entry.duration_ns));
        out << row;
    }
    out << "  slowest calls:\n";
    for (const ModelCallRecord& call : totals.slowest) {
        std::snprintf(row, sizeof row, "    %9.1f ms  ", static_cast<double>(call.duration_ns) / 1e6);
        // Names go straight to the stream, so the size of the row buffer does not limit them.
        out << row << call.agent << (call.task.empty() ? "" : "." + call.task) << "  " << call.provider << "/"
            << call.model << (call.failed ? "  (failed)" : "") << "\n";
    }
}

}  // namespace lirn
