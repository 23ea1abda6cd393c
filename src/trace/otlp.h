// OpenTelemetry export: spans in the OTLP/HTTP JSON encoding, sent to a collector in batches
// from a thread of its own every few seconds and once more at the end of the run.
#pragma once

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/execution_control.h"
#include "trace/span.h"

namespace lirn {

// One ExportTraceServiceRequest: resource spans, scope spans, ids as hex, times as decimal strings.
std::string otlp_json(const std::vector<Span>& spans, const std::string& service_name);

// The traces endpoint of a collector address: "/v1/traces" is added unless the path has it.
std::string otlp_endpoint(const std::string& url);

class OtlpExporter {
public:
    static constexpr size_t kBatchSpans = 512;
    // Spans waiting beyond this are dropped (and counted), so a dead collector cannot grow memory.
    static constexpr size_t kMaxPending = 65536;

    // Warnings go to `warnings`, one for the first failed delivery and one summing up at the end.
    // Setting `cancelled` (Ctrl-C) cuts a delivery in progress short.
    OtlpExporter(const std::string& url, std::ostream& warnings, double interval_seconds = 2.0,
                 CancelFlag cancelled = nullptr);
    ~OtlpExporter();
    OtlpExporter(const OtlpExporter&) = delete;
    OtlpExporter& operator=(const OtlpExporter&) = delete;

    void add(const Span& span);
    // Sends what is left and stops the thread; later spans are ignored.
    void finish();

private:
    void loop();
    bool send(const std::vector<Span>& batch);

    std::string endpoint_;
    std::ostream& warnings_;
    double interval_;
    CancelFlag cancelled_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Span> pending_;
    bool stopping_ = false;
    size_t dropped_ = 0;
    size_t undelivered_ = 0;
    bool warned_ = false;
    std::thread thread_;
};

}  // namespace lirn
