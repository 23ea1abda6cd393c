// Cost of tracing: a span opened and closed with and without a trace file, a run of 10,000
// model calls against an in-process model that answers at once, traced to a file and not
// (the goal: tracing adds under 5% to the run's CPU time), and reading a 10,000-span trace
// back and writing its timeline page.
//
// Usage: bench_trace [SPANS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "trace/html_page.h"
#include "trace/tracer.h"

namespace lirn::bench {
namespace {

// Answers every request at once, as a model with no latency would.
class InstantModel : public IProviderAdapter {
public:
    std::string provider_name() const override { return "instant"; }
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return true; }
    LLMResponse complete(const LLMRequest&) override {
        LLMResponse response;
        response.text = "ok";
        response.tokens = 12;
        response.input_tokens = 8;
        response.output_tokens = 4;
        response.finish_reason = "stop";
        return response;
    }
};

// CPU milliseconds of a run making `calls` model calls, each through an agent and its task.
double model_run_cpu_ms(Tracer* tracer, size_t calls) {
    const std::string source = "flow F { debug = false }\n"
                               "agent Writer { provider instant model m task Draft { prompt = [\"p\"] } }\n"
                               "main { i = 0 while i < " + std::to_string(calls) +
                               " { Writer(\"q\") i = i + 1 } }\n";
    LirnArena* arena = lirn_arena_new(65536);
    const LirnNode* program = read_source(source, "calls.lirn", arena).root;
    double cpu_ms = 0;
    {
        NullBuffer null_buffer;
        std::ostream quiet(&null_buffer);
        Interpreter interpreter;
        interpreter.set_output(quiet);
        interpreter.set_tracer(tracer);
        interpreter.register_provider(std::make_shared<InstantModel>());
        Stopwatch watch;
        interpreter.run(program);
        cpu_ms = watch.elapsed().cpu_ms;
    }
    lirn_arena_free(arena);
    return cpu_ms;
}

// Runs alternate between traced and not, so a busy neighbour weighs on both alike.
void model_calls(const std::string& path) {
    constexpr size_t kCalls = 10000;
    constexpr int kRounds = 5;
    std::vector<double> plain, traced;
    for (int round = 0; round < kRounds; ++round) {
        plain.push_back(model_run_cpu_ms(nullptr, kCalls));
        Tracer tracer;
        std::string error;
        if (!tracer.open_file(path, error)) throw std::runtime_error(error);
        traced.push_back(model_run_cpu_ms(&tracer, kCalls));
    }
    double without = median(plain), with = median(traced);
    std::printf("%zu model calls:    %8.1f ms CPU untraced, %8.1f ms traced to a file: +%.1f%% (goal: under 5%%)\n",
                kCalls, without, with, (with - without) / without * 100);
}

double per_span_ns(Tracer* tracer, size_t spans) {
    TraceContext context{tracer, "", "main", "bench.lirn", ""};
    Stopwatch watch;
    for (size_t i = 0; i < spans; ++i) {
        SpanScope span(context, "task Bench.step", "task", static_cast<int>(i));
        span.set("gen_ai.request.model", std::string("m1"));
    }
    return watch.elapsed().wall_ms * 1e6 / static_cast<double>(spans);
}

int run(size_t spans) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("lirn-bench-trace-" + std::to_string(::getpid()))).string();
    std::printf("tracing off:         %8.1f ns per span\n", per_span_ns(nullptr, spans));
    {
        Tracer tracer;
        std::string error;
        if (!tracer.open_file(path, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("tracing to a file:   %8.1f ns per span\n", per_span_ns(&tracer, spans));
    }
    model_calls(path + "-calls");
    std::filesystem::remove(path + "-calls");
    Stopwatch read_watch;
    std::vector<Span> read;
    size_t skipped = 0;
    std::string error;
    read_trace_file(path, read, skipped, error);
    double read_ms = read_watch.elapsed().wall_ms;
    Stopwatch page_watch;
    std::string page = trace_html_page(read);
    std::printf("read %zu spans:     %8.1f ms\npage of %zu spans: %8.1f ms, %zu KiB\n", read.size(), read_ms,
                read.size(), page_watch.elapsed().wall_ms, page.size() / 1024);
    std::filesystem::remove(path);
    return 0;
}

}  // namespace
}  // namespace lirn::bench

int main(int argc, char** argv) {
    size_t spans = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    return lirn::bench::run(spans == 0 ? 10000 : spans);
}
