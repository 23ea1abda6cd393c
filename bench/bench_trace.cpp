// Cost of tracing: a span opened and closed with and without a trace file, and reading a
// 10,000-span trace back and writing its timeline page.
//
// Usage: bench_trace [SPANS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "trace/html_page.h"
#include "trace/tracer.h"

namespace lirn::bench {
namespace {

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
