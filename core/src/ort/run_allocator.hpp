// The CPU allocator ONNX Runtime's sessions share through the environment. The engine keeps ONNX
// Runtime's memory arena off (an arena per session keeps every model's peak for good), and without
// it each run would get its intermediate tensors (one block of up to hundreds of megabytes, planned
// by ONNX Runtime) freshly mapped from the kernel and give them back at its end: at 1280 a tenth
// of a detection went into page faults. This allocator hands the large blocks a run frees to the
// process's run-block pool (base/pooled_buffer.hpp), so the next run, of any model on any thread,
// finds them mapped already; what the pool keeps is bounded and goes back to the system when the
// engine is idle.
//
// Tuning glibc instead (mallopt's mmap and trim thresholds) would change malloc for the whole
// Python process and still not help calls from threads other than the main one: a thread's own
// malloc arena maps any block over 64 MiB afresh, whatever the thresholds.
#pragma once

#include "ort/ort_api.hpp"

namespace velmora::ort {

// Registers the allocator with the environment, once per process; sessions use it when their
// options say "session.use_env_allocators". False when ONNX Runtime refused it: sessions then use
// their own allocator, as before.
bool register_run_allocator();

// Marks the calling thread as inside a run while it lives: large blocks ONNX Runtime allocates
// then come from the run-block pool. Everything else (weights at session creation, the pool
// threads' scratch) goes to malloc as usual.
class RunScope {
   public:
    RunScope();
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

   private:
    bool outer_;
};

}  // namespace velmora::ort
