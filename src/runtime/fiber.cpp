// A fiber's life (construction, forks, what a finished branch leaves), its errors, time budgets,
// locks and logging.
#include "runtime/fiber.h"

#include <fstream>
#include <iostream>

#include "core/json_writer.h"

namespace lirn {

namespace {

// Non-zero and unique per process, so the SQL runtime can tell fibers apart.
std::atomic<uint64_t> next_owner_id{1};

const char* level_prefix(LirnLogLevel level) {
    switch (level) {
        case LirnLogLevel::Debug: return "[debug]";
        case LirnLogLevel::Info: return "[lirn]";
        case LirnLogLevel::Warn: return "[warn]";
        case LirnLogLevel::Error: return "[error]";
    }
    return "[lirn]";
}

}  // namespace

Fiber::Fiber(std::shared_ptr<Runtime> runtime, std::shared_ptr<Program> program, EnvPtr globals)
    : runtime_(std::move(runtime)),
      program_(std::move(program)),
      out_(&std::cout),
      err_(&std::cerr),
      control_(std::make_shared<const ExecutionControl>(runtime_->cancelled)),
      owner_id_(next_owner_id.fetch_add(1)),
      globals_(std::move(globals)) {}

Fiber::Fiber(std::shared_ptr<Runtime> runtime, std::shared_ptr<Program> program)
    : Fiber(std::move(runtime), std::move(program), Env::make()) {
    globals_->set("print", LirnValue::make_string("__builtin_print__"));
    globals_->set("typeof", LirnValue::make_string("__builtin_typeof__"));
    globals_->set("sleep", LirnValue::make_string("sleep"));
    globals_->set("null", LirnValue());
    globals_->set("true", LirnValue::make_bool(true));
    globals_->set("false", LirnValue::make_bool(false));
}

Fiber::~Fiber() {
    runtime_->context.release_sql_owner(owner_id_);
    // What only this fiber held goes, with the cycles its functions close in the globals.
    globals_.reset();
    frame_collector_.collect(nullptr);
    for (LirnArena* arena : kept_arenas_) lirn_arena_free(arena);
}

std::unique_ptr<Fiber> Fiber::fork() const {
    std::unique_ptr<Fiber> branch(new Fiber(runtime_, program_, nullptr));
    branch->control_ = control_;
    branch->out_ = out_;
    branch->err_ = err_;
    branch->trace_ = trace_;
    branch->parallel_depth_ = parallel_depth_ + 1;
    return branch;
}

void Fiber::attach_snapshot(std::shared_ptr<ForkCopier> snapshot, EnvPtr globals) {
    snapshot_ = std::move(snapshot);
    globals_ = std::move(globals);
}

void Fiber::adopt_branch(Fiber& branch) {
    // Functions defined in a branch's f-strings live in its arenas; this fiber may now hold them.
    kept_arenas_.insert(kept_arenas_.end(), branch.kept_arenas_.begin(), branch.kept_arenas_.end());
    branch.kept_arenas_.clear();
    // The branch's scopes that published values still reach are watched here from now on.
    frame_collector_.adopt(branch.frame_collector_);
}

void Fiber::release_branch_state() {
    globals_.reset();
    frame_collector_.collect(nullptr);
}

const AgentDef* Fiber::find_agent(std::string_view name) const {
    if (program_->agents.empty()) return nullptr;
    auto it = program_->agents.find(std::string(name));
    return it == program_->agents.end() ? nullptr : &it->second;
}

// Nothing is printed here: the host shows the error once, with its place.
void Fiber::runtime_error(const std::string& message, int line) {
    std::string text;
    if (program_->source_lines && line > 0 && static_cast<size_t>(line) <= program_->source_lines->size()) {
        text = (*program_->source_lines)[static_cast<size_t>(line) - 1];
    }
    trace_.last_error = message;
    throw LocatedError(message, program_->source_path, line, std::move(text));
}

LirnValue Fiber::with_timeout(double seconds, const std::string& label, const std::function<LirnValue()>& body) {
    std::shared_ptr<const ExecutionControl> outer = control_;
    auto budget = std::make_shared<const ExecutionControl>(outer->child(seconds, label));
    struct Restore {
        Fiber& self;
        std::shared_ptr<const ExecutionControl> saved;
        ~Restore() { self.control_ = std::move(saved); }
    } restore{*this, outer};
    control_ = budget;
    try {
        control_->check();
        LirnValue result = body();
        control_->check();
        return result;
    } catch (const ExecutionInterrupted& interrupted) {
        outer->check();  // an outer budget or a cancellation is not this budget's business
        control_ = outer;
        throw RaiseSignal{interrupted.what()};
    }
}

std::unique_lock<std::timed_mutex> Fiber::native_lock() {
    return lock_interruptibly(runtime_->context.native_mutex, *control_);
}

std::string Fiber::new_session() { return runtime_->context.new_session(); }

void Fiber::log(LirnLogLevel level, const std::string& message) {
    const LogSettings& settings = program_->log_settings;
    if (settings.format == 3 || static_cast<int>(level) < settings.level) return;
    if (!program_->debug && level != LirnLogLevel::Error) return;
    std::string line;
    const char* prefix = level_prefix(level);
    if (settings.format == 1) {
        line = message;
    } else if (settings.format == 2) {
        line = "{\"level\":\"" + json_escape_str(prefix) + "\",\"msg\":\"" + json_escape_str(message) + "\"}";
    } else {
        line = std::string(prefix) + " " + message;
    }
    // One write per line: a status block drawn between the text and its newline would split it.
    line += '\n';
    if (settings.to_stdout || !settings.to_file) *out_ << line;
    if (settings.to_file && !settings.file.empty()) {
        std::lock_guard lock(runtime_->context.log_file_mutex);
        std::ofstream file(settings.file, std::ios::app);
        file << line;
    }
}

LogSink Fiber::log_sink() {
    return [this](LirnLogLevel level, const std::string& message) { log(level, message); };
}

}  // namespace lirn
