// The per-thread free list that call frames are recycled through.
#include "runtime/call_frames.h"

#include <algorithm>
#include <new>
#include <vector>

namespace lirn {

// Finished call frames and the blocks their reference counts lived in, kept by the thread
// that released them. A frame released after its thread's pool is gone is simply deleted.
struct FramePool {
    // Enough for deep recursion to reuse its frames without the pool holding much memory.
    static constexpr size_t kMaxFrames = 256;
    static constexpr size_t kMaxBuckets = 64;
    // How many of the newest frames take() looks through for one of the same function.
    static constexpr size_t kMatchDepth = 4;
    static constexpr size_t kBlockBytes = 64;

    std::vector<Env*> frames;
    std::vector<void*> blocks;

    ~FramePool();
    static FramePool* current();
    Env* take(const LirnNode* fn);
    bool bring_newest_frame_of(const LirnNode* fn);
    void give_back(Env* frame);
};

namespace {

thread_local bool pool_gone = false;  // trivially destroyed, so still readable after the pool

// Allocates reference-count blocks of call frames from the thread's pool.
template <typename T>
struct FrameBlockAllocator {
    using value_type = T;
    FrameBlockAllocator() = default;
    template <typename U>
    FrameBlockAllocator(const FrameBlockAllocator<U>&) {}

    T* allocate(size_t count) {
        FramePool* pool = FramePool::current();
        if (pool && count * sizeof(T) <= FramePool::kBlockBytes && !pool->blocks.empty()) {
            void* block = pool->blocks.back();
            pool->blocks.pop_back();
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(std::max(count * sizeof(T), FramePool::kBlockBytes)));
    }
    void deallocate(T* block, size_t count) {
        FramePool* pool = FramePool::current();
        if (pool && count * sizeof(T) <= FramePool::kBlockBytes && pool->blocks.size() < FramePool::kMaxFrames) {
            pool->blocks.push_back(block);
            return;
        }
        ::operator delete(block);
    }
    template <typename U>
    bool operator==(const FrameBlockAllocator<U>&) const { return true; }
};

struct FrameDeleter {
    void operator()(Env* frame) const {
        FramePool* pool = FramePool::current();
        if (pool) {
            pool->give_back(frame);
        } else {
            delete frame;
        }
    }
};

// Whether the frame's names are exactly the parameters of `fn`, each once: every name is a
// parameter's and there are as many names as parameters (so no parameter is repeated).
bool binds_only_params(const Env& frame, const LirnNode* fn) {
    const LirnNodeList& params = fn->as.func.params;
    if (frame.vars().size() != static_cast<size_t>(params.count)) return false;
    for (const auto& [name, value] : frame.vars()) {
        bool found = false;
        for (int32_t i = 0; i < params.count && !found; ++i) found = ident_symbol(params.items[i]).name == name;
        if (!found) return false;
    }
    return true;
}

}  // namespace

FramePool::~FramePool() {
    pool_gone = true;
    for (Env* frame : frames) delete frame;
    for (void* block : blocks) ::operator delete(block);
}

FramePool* FramePool::current() {
    if (pool_gone) return nullptr;
    thread_local FramePool pool;
    return &pool;
}

Env* FramePool::take(const LirnNode* fn) {
    const bool newest_fits = !frames.empty() && frames.back()->frame_of_ == fn;
    if (!newest_fits && !bring_newest_frame_of(fn) && frames.size() < kMatchDepth) return new Env();
    Env* frame = frames.back();
    frames.pop_back();
    // A frame last used by another function (or by one whose tree has since been freed and its
    // address reused) is emptied; the names are checked, not just the address.
    if (frame->frame_of_ != fn || !binds_only_params(*frame, fn)) frame->take_vars();
    frame->frame_of_ = nullptr;
    return frame;
}

// Calls of two functions often alternate (a factory and the closure it makes), so a frame last
// used by `fn` is looked for among the few below the newest and moved to the back; while the
// pool is that small, a miss makes a new frame rather than emptying another function's.
bool FramePool::bring_newest_frame_of(const LirnNode* fn) {
    const size_t count = frames.size();
    for (size_t back = 2; back <= kMatchDepth && back <= count; ++back) {
        if (frames[count - back]->frame_of_ == fn) {
            std::swap(frames[count - back], frames[count - 1]);
            return true;
        }
    }
    return false;
}

// The names stay (with Null values) for take() to check against the next call's function:
// the function's tree may already be freed here, so it is not read.
void FramePool::give_back(Env* frame) {
    // What the call held goes now: its values, its result and the scopes it kept alive.
    // Dropping them may release more frames into this pool, which is fine mid-way.
    frame->parent.reset();
    frame->result.reset();
    for (auto& [name, value] : frame->vars_) value = LirnValue();
    if (frames.size() >= kMaxFrames || frame->vars_.bucket_count() > kMaxBuckets) {
        delete frame;
        return;
    }
    frames.push_back(frame);
}

EnvPtr call_frame(EnvPtr parent, const LirnNode* fn) {
    FramePool* pool = FramePool::current();
    Env* frame = pool ? pool->take(fn) : new Env();
    frame->parent = std::move(parent);
    frame->frame_of_ = fn;
    return EnvPtr(frame, FrameDeleter{}, FrameBlockAllocator<Env>{});
}

}  // namespace lirn
