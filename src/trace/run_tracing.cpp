// Set-up and closing of a traced run.
#include "trace/run_tracing.h"

#include "trace/summary.h"

namespace lirn {

// Creates a tracer only when an option asks for spans, then attaches the outputs: the trace file
// directly, the exporter and the kept list as listeners. Closing stops the exporter first, so its
// warnings come before the summary is printed.
bool RunTracing::start(const RunTracingOptions& options, std::ostream& warnings, const CancelFlag& cancelled,
                       std::string& error) {
    summary_ = options.summary;
    if (options.trace_path.empty() && options.otlp_url.empty() && !options.summary) return true;
    tracer_ = std::make_unique<Tracer>(options.content);
    if (!options.trace_path.empty() && !tracer_->open_file(options.trace_path, error)) return false;
    if (!options.otlp_url.empty()) {
        exporter_ = std::make_unique<OtlpExporter>(options.otlp_url, warnings, 2.0, cancelled);
        // The listener borrows the exporter, which exporter_ owns and finish() does not reset;
        // spans arriving afterwards are ignored by add().
        tracer_->add_listener([exporter = exporter_.get()](const Span& span) { exporter->add(span); });
    }
    if (summary_) {
        tracer_->add_listener([this](const Span& span) {
            std::lock_guard lock(kept_mutex_);
            kept_.push_back(span);
        });
    }
    return true;
}

void RunTracing::finish(std::ostream& summary_out) {
    if (exporter_) exporter_->finish();
    if (!summary_) return;
    std::lock_guard lock(kept_mutex_);
    summary_out << "\n";
    print_trace_summary(kept_, summary_out);
}

}  // namespace lirn
