#pragma once

// How both windows run the page's calls: on a CallPool, in the lane the bound call's kind
// chooses, each answer handed back for the window's thread to give to the page.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/call_pool.hpp"

namespace kestrune::shell {

// Quick calls (the counters and settings the page reads) take microseconds and the page
// polls them one after another, so one worker keeps up; the second keeps one read that
// waits a moment for a lock from delaying the next. Calls that may block: what the page
// can have running at once is one install or minimap download (a second one is refused
// at once), a version check or status probe (bounded by their time limits), a click
// (Play, the folder, a toggle) and the start-up hook: four workers. More than that at
// once wait their turn in order, still answered.
inline constexpr CallLanes kPageCallLanes{2, 4};

// How long a closed window waits for calls still running before it returns anyway.
inline constexpr std::chrono::milliseconds kPageCallGrace{1000};

// Receives a call's answer text, or nothing when the call gets no answer.
using AnswerSink = std::function<void(std::optional<std::string> answer)>;

// Queues the call in `message` on `pool`, in the quick lane when `bindings` marks its
// name quick, else in the blocking one. `deliver` gets the answer on the worker, or
// nothing on the closing thread when the pool shut down before the call began: once,
// either way. A fault in the call's way back is reported ("call <name> failed: …").
// False when the pool takes no more calls (`deliver` is then not called).
bool startPageCall(CallPool& pool, std::shared_ptr<const Bindings> bindings, PageMessage message, AnswerSink deliver);

// Ends the page's calls once the window has closed. Calls not begun are dropped; one
// still running after kPageCallGrace (a whole install) is not waited for: the process
// ends right after its window, taking the pool with it, as the pool is then left alone.
void endPageCalls(std::unique_ptr<CallPool> pool);

}  // namespace kestrune::shell
