// Live feedback on pending model calls for a person watching a run: one status line per call, or the answers' text as it streams in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace lirn {

// What the runtime tells a host about its model calls while they are pending. Calls come from
// every parallel branch, so implementations are thread-safe.
class ModelCallWatcher {
public:
    virtual ~ModelCallWatcher() = default;
    // A call begins; the number returned names it below. `quiet`: the script's log is silent.
    virtual uint64_t begin(const std::string& agent, const std::string& task, const std::string& model, bool quiet) = 0;
    // The next piece of the call's answer, as it streams in.
    virtual void piece(uint64_t call, const std::string& text) = 0;
    // The call ended, answered or not.
    virtual void end(uint64_t call) = 0;
};

// The terminal form. With `status_lines`, a block of lines on `err`, one per pending call
// (agent and task, model, seconds so far, pieces of the answer so far), redrawn a few times a
// second and cleared as calls end. With `stream_text`, each piece of every answer is written
// to `err` as it arrives.
class TerminalFeedback : public ModelCallWatcher {
public:
    struct Settings {
        bool status_lines = false;
        bool stream_text = false;
        double redraw_seconds = 0.1;
    };

    TerminalFeedback(std::ostream& err, Settings settings);
    ~TerminalFeedback() override;
    TerminalFeedback(const TerminalFeedback&) = delete;
    TerminalFeedback& operator=(const TerminalFeedback&) = delete;

    uint64_t begin(const std::string& agent, const std::string& task, const std::string& model, bool quiet) override;
    void piece(uint64_t call, const std::string& text) override;
    void end(uint64_t call) override;

    // Writes to `target` with the status block out of the way: erased first, under the block's
    // lock, and drawn again below at the next redraw. For output that reaches the same terminal,
    // which would otherwise land inside the block and be erased with it.
    void write_around(std::streambuf& target, const char* data, std::streamsize size);

private:
    struct Call {
        std::string who;    // Agent.Task
        std::string model;  // provider/model
        int64_t start_ns = 0;
        int64_t pieces = 0;
        bool shown = false;  // false for the calls of a silent script
    };

    void redraw_loop();
    void draw_locked();
    void clear_locked();

    std::ostream& err_;
    const Settings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, Call> calls_;
    uint64_t next_call_ = 1;
    size_t drawn_lines_ = 0;
    bool stopping_ = false;
    std::thread redraw_;
};

// A stream buffer that passes everything to `target` through the feedback's write_around.
class AroundStatusBuffer : public std::streambuf {
public:
    AroundStatusBuffer(TerminalFeedback& feedback, std::streambuf& target) : feedback_(feedback), target_(target) {}

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override { return target_.pubsync(); }

private:
    TerminalFeedback& feedback_;
    std::streambuf& target_;
};

}  // namespace lirn
