// What a run's model calls added up to: calls, tokens, retries, failures and time per
// provider and model, and the slowest calls; counted without a tracer, printed at the end.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace lirn {

// One finished model call.
struct ModelCallRecord {
    std::string provider;
    std::string model;
    std::string agent;
    std::string task;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t tokens = 0;  // prompt and answer together
    int64_t retries = 0;
    bool failed = false;
    int64_t duration_ns = 0;  // from asking (the provider's lock included) to the answer
};

struct ModelCallTotals {
    int64_t calls = 0;
    int64_t failed = 0;
    int64_t retries = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t tokens = 0;
    int64_t duration_ns = 0;
};

struct RunTotals {
    std::map<std::string, ModelCallTotals> by_model;  // "provider/model"
    std::vector<ModelCallRecord> slowest;             // longest first
    ModelCallTotals sum() const;
};

// Shared by an interpreter, its branches and, in a batch, every run; safe from any thread.
class ModelCallLedger {
public:
    static constexpr size_t kSlowest = 3;

    void record(ModelCallRecord call);
    RunTotals totals() const;
    int64_t calls() const;

private:
    mutable std::mutex mutex_;
    RunTotals totals_;
};

// The closing lines on standard error: totals, one row per model, the slowest calls.
void print_run_totals(const RunTotals& totals, double wall_seconds, std::ostream& out);

}  // namespace lirn
