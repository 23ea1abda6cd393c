// What `lirn run` sets up for its trace options: the tracer, the trace file, the OTLP exporter
// and the spans kept for the closing summary.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "trace/otlp.h"
#include "trace/tracer.h"

namespace lirn {

struct RunTracingOptions {
    std::string trace_path;
    std::string otlp_url;
    bool content = false;
    bool summary = false;
};

class RunTracing {
public:
    // False with `error` set when the trace file cannot be created.
    // `cancelled` (the run's Ctrl-C flag) also cuts the exporter's deliveries short.
    bool start(const RunTracingOptions& options, std::ostream& warnings, const CancelFlag& cancelled,
               std::string& error);
    // Null when no option asked for spans.
    Tracer* tracer() { return tracer_.get(); }
    // Delivers the last spans to the collector and prints the summary when asked for.
    void finish(std::ostream& summary_out);

private:
    std::unique_ptr<Tracer> tracer_;
    std::unique_ptr<OtlpExporter> exporter_;
    std::mutex kept_mutex_;
    std::vector<Span> kept_;
    bool summary_ = false;
};

}  // namespace lirn
