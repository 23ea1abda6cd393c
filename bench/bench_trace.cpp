// Cost of tracing: a span opened and closed with and without a trace file, a run of 10,000
// model calls against a loopback Ollama service that answers at once, traced to a file and not
// (the goal: tracing adds under 5% to the run's CPU time), the same against a model inside the
// process (what the spans cost by themselves), and reading a 10,000-span trace
// back and writing its timeline page.
//
// Usage: bench_trace [SPANS]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "providers/ollama_adapter.h"
#include "runner/fixture_http.h"
#include "trace/html_page.h"
#include "trace/tracer.h"

namespace lirn::bench {
namespace {

// Answers every request at once, as a model with no latency would, without leaving the process.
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

// A loopback Ollama service that answers every chat at once on kept-alive connections. It runs
// in a child process, so the run's CPU time is the run's own, as against a real service.
class InstantService {
public:
    // Forks the server; call before this process starts any thread.
    InstantService() {
        int ports[2], stop[2];
        if (::pipe(ports) != 0 || ::pipe(stop) != 0) throw std::runtime_error("cannot open pipes for the service");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("cannot start the service");
        if (child_ == 0) {
            ::close(ports[0]);
            ::close(stop[1]);  // the parent's closing of it is the signal to stop
            serve(ports[1], stop[0]);
        }
        ::close(ports[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        if (::read(ports[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) {
            throw std::runtime_error("the service did not start");
        }
        ::close(ports[0]);
    }
    ~InstantService() {
        ::close(stop_);
        ::waitpid(child_, nullptr, 0);
    }
    InstantService(const InstantService&) = delete;
    InstantService& operator=(const InstantService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    [[noreturn]] static void serve(int port_out, int stop_in) {
        {
            const std::string body =
                R"({"model":"m","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"ok"},)"
                R"("done":true,"done_reason":"stop","prompt_eval_count":8,"eval_count":4})";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
            HttpFixture service([&answer](const std::string&) { return answer; },
                HttpFixture::Connections::keep_open);
            int port = service.port();
            if (::write(port_out, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
            char byte;
            while (::read(stop_in, &byte, 1) > 0) {
            }
        }
        ::_exit(0);
    }

    pid_t child_ = -1;
    int port_ = 0;
    int stop_ = -1;
};

// CPU milliseconds of a run making `calls` model calls through `model`, each through an agent and its task.
double model_run_cpu_ms(const ProviderPtr& model, Tracer* tracer, size_t calls) {
    const std::string source = "flow F { debug = false }\n"
                               "agent Writer { provider " + model->provider_name() +
                               " model m task Draft { prompt = [\"p\"] } }\n"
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
        interpreter.register_provider(model);
        Stopwatch watch;
        interpreter.run(program);
        cpu_ms = watch.elapsed().cpu_ms;
    }
    lirn_arena_free(arena);
    return cpu_ms;
}

// Runs alternate between traced and not, so a busy neighbour weighs on both alike, and the
// cost is the median of each pair's difference. The first pair is left out: it opens
// connections and warms caches.
void model_calls(const char* label, const ProviderPtr& model, size_t calls, const std::string& path, bool goal) {
    constexpr int kRounds = 9;
    std::vector<double> plain, traced, added;
    for (int round = 0; round <= kRounds; ++round) {
        double without = model_run_cpu_ms(model, nullptr, calls);
        Tracer tracer;
        std::string error;
        if (!tracer.open_file(path, error)) throw std::runtime_error(error);
        double with = model_run_cpu_ms(model, &tracer, calls);
        if (round == 0) continue;
        plain.push_back(without);
        traced.push_back(with);
        added.push_back(with - without);
    }
    const double without = median(plain), cost = median(added);
    std::printf("%zu calls, %-26s %8.1f ms CPU untraced, %8.1f traced to a file: +%.1f%% (%.2f us a call)%s\n", calls,
                label, without, median(traced), cost / without * 100, cost * 1000 / static_cast<double>(calls),
                goal ? " (goal: under 5%)" : "");
}

double per_span_ns(Tracer* tracer, size_t spans) {
    TraceContext context{tracer, 0, "main", "bench.lirn", ""};
    Stopwatch watch;
    for (size_t i = 0; i < spans; ++i) {
        SpanScope span(context, "task Bench.step", "task", static_cast<int>(i));
        span.set("gen_ai.request.model", std::string("m1"));
    }
    return watch.elapsed().wall_ms * 1e6 / static_cast<double>(spans);
}

int run(size_t spans) {
    constexpr size_t kCalls = 10000;
    InstantService service;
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
    model_calls("loopback Ollama service:", std::make_shared<OllamaAdapter>(OllamaSettings{"ollama", service.url()}),
                kCalls, path + "-calls", true);
    model_calls("model in the process:", std::make_shared<InstantModel>(), kCalls, path + "-calls", false);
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
