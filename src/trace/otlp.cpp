// The OTLP/HTTP JSON encoder and the batching exporter.
#include "trace/otlp.h"

#include <chrono>
#include <cmath>

#include "modules/http.h"
#include "modules/json.h"

namespace lirn {

namespace {

// The OTLP SpanKind: the run's own work is internal, model and module calls reach out.
int span_kind_number(const std::string& kind) { return kind == "model" || kind == "module" ? 3 : 1; }

// Text that may hold quotes or control characters goes through here; ids and numbers are appended
// as they are.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    json_escape_append(out, text);
    out += '"';
}

void append_any_value(std::string& out, const SpanValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        out += "{\"stringValue\":";
        append_string(out, *text);
    } else if (const auto* whole = std::get_if<int64_t>(&value)) {
        // 64-bit integers are strings in the JSON encoding.
        out += "{\"intValue\":\"" + std::to_string(*whole) + "\"";
    } else {
        out += "{\"doubleValue\":";
        double number = std::get<double>(value);
        // JSON cannot express NaN or infinity, and one such value would make the whole batch
        // unreadable, so 0 is sent in its place.
        if (std::isfinite(number)) json_append_number(out, number); else out += "0";
    }
    out += '}';
}

void append_attribute(std::string& out, std::string_view key, const SpanValue& value, bool first) {
    if (!first) out += ',';
    out += "{\"key\":";
    append_string(out, key);
    out += ",\"value\":";
    append_any_value(out, value);
    out += '}';
}

void append_span(std::string& out, const Span& span) {
    out += "{\"traceId\":\"" + span.trace_id + "\",\"spanId\":\"" + span_id_text(span.span_id) + "\"";
    // Parent 0 marks a span without a parent; the field is then left out rather than sent empty.
    if (span.parent_id != 0) out += ",\"parentSpanId\":\"" + span_id_text(span.parent_id) + "\"";
    out += ",\"name\":";
    append_string(out, span.name);
    out += ",\"kind\":" + std::to_string(span_kind_number(span.kind));
    out += ",\"startTimeUnixNano\":\"" + std::to_string(span.start_ns) + "\"";
    out += ",\"endTimeUnixNano\":\"" + std::to_string(span.end_ns) + "\"";
    out += ",\"attributes\":[";
    // This attribute is present in every span, so those after it can pass false and the commas
    // stay right even when file and line are left out. It also keeps the kind as text, which the
    // number above reduces to 3 or 1.
    append_attribute(out, "lirn.span.kind", span.kind, true);
    append_attribute(out, "lirn.lane", span.lane, false);
    if (!span.file.empty()) append_attribute(out, "code.filepath", span.file, false);
    if (span.line > 0) append_attribute(out, "code.lineno", static_cast<int64_t>(span.line), false);
    for (const SpanAttribute& attribute : span.attributes) append_attribute(out, attribute.key, attribute.value, false);
    out += "],\"status\":{";
    // In OTLP, status code 2 means error and 1 means ok; only a failure carries a message.
    if (span.failed) {
        out += "\"code\":2,\"message\":";
        append_string(out, span.error);
    } else {
        out += "\"code\":1";
    }
    out += "}}";
}

}  // namespace

std::string otlp_json(const std::vector<Span>& spans, const std::string& service_name) {
    std::string out = "{\"resourceSpans\":[{\"resource\":{\"attributes\":[";
    append_attribute(out, "service.name", service_name, true);
    out += "]},\"scopeSpans\":[{\"scope\":{\"name\":\"lirn\",\"version\":\"0.1.0\"},\"spans\":[";
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) out += ',';
        append_span(out, spans[i]);
    }
    out += "]}]}]}";
    return out;
}

// Query and fragment are set aside before the end of the path is compared, then put back behind
// it: "host/?a=1" becomes "host/v1/traces?a=1". An address whose path already ends in the traces
// path comes back unchanged.
std::string otlp_endpoint(const std::string& url) {
    std::string base = url;
    size_t query = base.find_first_of("?#");
    std::string rest = query == std::string::npos ? "" : base.substr(query);
    // Without a query or fragment the position is npos, and substr keeps the whole address.
    base = base.substr(0, query);
    static const std::string kPath = "/v1/traces";
    if (base.size() >= kPath.size() && base.compare(base.size() - kPath.size(), kPath.size(), kPath) == 0) return url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + kPath + rest;
}

// The thread starts inside the initializer list. It must stay the last member in the class,
// because loop() uses the mutex, the queue and the flags as soon as it runs.
OtlpExporter::OtlpExporter(const std::string& url, std::ostream& warnings, double interval_seconds,
                           CancelFlag cancelled)
    : endpoint_(otlp_endpoint(url)),
      warnings_(warnings),
      interval_(interval_seconds),
      cancelled_(std::move(cancelled)),
      thread_([this] { loop(); }) {}

// Destroying a std::thread that is still joinable ends the process, so the join in finish() must
// happen here if nobody called it before.
OtlpExporter::~OtlpExporter() { finish(); }

// Copies the span into the queue and returns without waiting for the network, as loop() gives up
// the lock while it sends. When the queue is full the new span is dropped and the waiting ones
// stay.
void OtlpExporter::add(const Span& span) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (pending_.size() >= kMaxPending) {
        ++dropped_;
        return;
    }
    pending_.push_back(span);
    if (pending_.size() >= kBatchSpans) wake_.notify_one();
}

// The flag is set under the lock, so loop() cannot miss it between testing its condition and going
// to sleep. A later call finds the thread already joined and returns, which keeps the closing
// warning from appearing twice.
void OtlpExporter::finish() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // The thread has ended and add() no longer counts once stopping_ is set, so the counters are
    // read without the lock.
    if (dropped_ + undelivered_ > 0) {
        warnings_ << "lirn: warning: " << dropped_ + undelivered_ << " spans were not exported to " << endpoint_
                  << "\n";
    }
}

void OtlpExporter::loop() {
    auto interval = std::chrono::duration<double>(interval_);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, interval, [this] { return stopping_ || pending_.size() >= kBatchSpans; });
        // Taken once per round, under the lock. A stop that arrives during a send is seen in the
        // next round, where the wait ends at once because its condition already holds.
        bool last = stopping_;
        while (!pending_.empty()) {
            // At the end of a run, 1300 waiting spans go out as 512, 512 and 276.
            size_t take = std::min(pending_.size(), kBatchSpans);
            std::vector<Span> batch(std::make_move_iterator(pending_.begin()),
                                    std::make_move_iterator(pending_.begin() + static_cast<long>(take)));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
            // The lock must be released here: add() would otherwise block for the whole request,
            // and send() locks the same mutex when a delivery fails.
            lock.unlock();
            bool delivered = send(batch);
            lock.lock();
            if (!delivered) undelivered_ += batch.size();
            // At the end an unreachable collector is not tried once per batch: the run is waiting.
            if (!delivered && last) {
                undelivered_ += pending_.size();
                pending_.clear();
            }
            // During the run each round sends one batch. If 512 or more spans remain, the next
            // wait returns immediately; a smaller rest waits for the interval.
            if (!last) break;
        }
        if (last) return;
    }
}

// Must be called without the lock held. A status outside 200 to 299 and a thrown exception both
// end as false; the batch is not queued again, and loop() counts its spans as undelivered.
bool OtlpExporter::send(const std::vector<Span>& batch) {
    HttpOptions options;
    options.timeout = 5;
    options.connect_timeout = 2;
    options.headers["content-type"] = "application/json";
    std::string problem;
    try {
        HttpResponse response = http_request(HttpMethod::Post, endpoint_, otlp_json(batch, "lirn"), options,
                                             ExecutionControl(cancelled_));
        if (response.status >= 200 && response.status < 300) return true;
        problem = "the collector answered HTTP " + std::to_string(response.status);
    } catch (const std::exception& error) {
        problem = error.what();
    }
    std::lock_guard lock(mutex_);
    if (!warned_) {
        warned_ = true;
        warnings_ << "lirn: warning: trace export to " << endpoint_ << " failed (" << problem
                  << "); the run goes on\n";
    }
    return false;
}

}  // namespace lirn
