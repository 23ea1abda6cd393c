// `lirn run FILE --each INPUTS`: one run of a script per input, resumable and splittable by index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frontend/ast.h"
#include "core/provider_adapter.h"
#include "core/value.h"

namespace lirn {

class HttpTap;
class Interpreter;
class Tracer;

struct BatchOptions {
    std::string inputs;  // a JSON-lines file, a directory or "-" (stdin); empty: not a batch
    std::string out;     // results file; empty: stdout, without resume
    int jobs = 4;
    int shard = 0;   // this copy takes the inputs whose index is `shard` modulo `shards`
    int shards = 1;
    int workers = 0;  // each run's branch workers (the run option --workers); 0: the runtime's default
    std::shared_ptr<HttpTap> http_tap;  // each run's recorder or replayer of its own HTTP exchanges
    std::string embed_endpoint;         // each run's embedding service when the script names none

    bool active() const { return !inputs.empty(); }
};

extern const char* const kBatchUsage;

// Moves the batch flags (--each, --out, --jobs, --shard) out of `args` into `batch`,
// leaving the rest for the ordinary run options. False with `error` set on a bad value.
bool take_batch_options(std::vector<std::string>& args, BatchOptions& batch, std::string& error);

// The script as parsed once; every run of the batch reads the same tree.
struct BatchProgram {
    const LirnNode* program = nullptr;
    std::string file;
    std::string source;
};

// What a batch reports besides its results.
struct BatchReporting {
    Tracer* tracer = nullptr;  // every run's spans under one batch span, each run under a span of its input
    bool totals = false;       // model-call totals at the end even when no run made a call
};

// Runs the batch and returns the exit status: 0 when every input of the shard is done,
// 1 when some failed, 2 for unusable inputs or results, 128 + signal when interrupted.
int run_batch(const BatchOptions& batch, const BatchProgram& program, const std::vector<ProviderPtr>& providers,
              const BatchReporting& reporting = {});

// Runs `program` with `input` as the flow input and `__input__`: the one way a host hands
// a script its input.
LirnValue run_with_input(Interpreter& interpreter, const LirnNode* program, const LirnValue& input);

}  // namespace lirn
