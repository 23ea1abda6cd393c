// Live feedback on pending model calls: the status block on a terminal and the streamed text.
#include "orchestration/model_feedback.h"

#include <chrono>
#include <cstdio>

#include "core/execution_control.h"

namespace lirn {

namespace {

// A status line longer than the terminal would wrap and break the redraw; this fits most.
constexpr size_t kMaxLineBytes = 78;

std::string fitted(std::string line) {
    // The limit counts bytes: a line of 78 stays whole, one of 90 keeps its first 75 and gains the
    // dots.
    if (line.size() > kMaxLineBytes) line = line.substr(0, kMaxLineBytes - 3) + "...";
    return line;
}

}  // namespace

TerminalFeedback::TerminalFeedback(std::ostream& err, Settings settings) : err_(err), settings_(settings) {
    if (settings_.status_lines) redraw_ = std::thread([this] { redraw_loop(); });
}

TerminalFeedback::~TerminalFeedback() {
    {
        // The flag changes under the mutex so the loop cannot miss it between its test and its
        // wait. The lock must be released before the join, because the loop needs it to wake and
        // leave.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        clear_locked();
    }
    wake_.notify_all();
    if (redraw_.joinable()) redraw_.join();
}

uint64_t TerminalFeedback::begin(const std::string& agent, const std::string& task, const std::string& model,
                                 bool quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t call = next_call_++;
    // Nothing is drawn yet; the line appears at the next redraw. A quiet call is stored too, so
    // its pieces are counted and its streamed text still gets a closing newline.
    calls_[call] = Call{agent + (task.empty() ? "" : "." + task), model, ExecutionControl::now_ns(), 0, !quiet};
    return call;
}

void TerminalFeedback::piece(uint64_t call, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = calls_.find(call);
    if (found != calls_.end()) ++found->second.pieces;
    if (!settings_.stream_text) return;
    err_ << text;
    err_.flush();
}

void TerminalFeedback::end(uint64_t call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = calls_.find(call);
    if (found == calls_.end()) return;
    // A streamed answer ends its own line.
    if (settings_.stream_text && found->second.pieces > 0) {
        err_ << "\n";
        err_.flush();
    }
    calls_.erase(found);
    if (settings_.status_lines) draw_locked();
}

void TerminalFeedback::redraw_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Waiting releases the mutex, which lets calls begin, stream and end between redraws. An
        // early wake-up merely redraws sooner.
        wake_.wait_for(lock, std::chrono::duration<double>(settings_.redraw_seconds));
        if (!stopping_) draw_locked();
    }
}

void TerminalFeedback::clear_locked() {
    // Terminals take a count of 0 in this sequence as 1, so without this return the line above,
    // which is not part of the block, would be erased.
    if (drawn_lines_ == 0) return;
    // To the start of the block's first line, then erase to the end of the screen.
    err_ << "\033[" << drawn_lines_ << "F\033[J";
    drawn_lines_ = 0;
    err_.flush();
}

void TerminalFeedback::draw_locked() {
    clear_locked();
    int64_t now = ExecutionControl::now_ns();
    for (const auto& [id, call] : calls_) {
        if (!call.shown) continue;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1fs", static_cast<double>(now - call.start_ns) / 1e9);
        err_ << fitted("  \u2026 " + call.who + "  " + call.model + "  " + seconds + "  " + std::to_string(call.pieces) +
                       " tokens")
             << "\n";
        // Counts only the lines really written, since clear_locked moves the cursor up by this
        // number.
        ++drawn_lines_;
    }
    err_.flush();
}

void TerminalFeedback::write_around(std::streambuf& target, const char* data, std::streamsize size) {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
    target.sputn(data, size);
    // Flushed while the lock is held, so the bytes go out before the block can be drawn below
    // them.
    target.pubsync();
}

// No put area is set, so single characters arrive here one by one and nothing is held back in this
// buffer.
int AroundStatusBuffer::overflow(int c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    feedback_.write_around(target_, &byte, 1);
    return c;
}

std::streamsize AroundStatusBuffer::xsputn(const char* data, std::streamsize size) {
    feedback_.write_around(target_, data, size);
    return size;
}

}  // namespace lirn
