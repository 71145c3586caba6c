#include "shell/page_calls.hpp"

#include <exception>
#include <utility>

namespace kestrune::shell {

namespace {

// Runs `body`; a fault is reported as the failure of the call `name`.
template <class Body>
void reportingFaults(const Bindings& bindings, const std::string& name, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& fault) {
        bindings.report("call " + name + " failed: " + fault.what());
    } catch (...) {
        bindings.report("call " + name + " failed: unknown exception");
    }
}

}  // namespace

bool startPageCall(CallPool& pool, std::shared_ptr<const Bindings> bindings, PageMessage message, AnswerSink deliver) {
    const CallLane lane = bindings->isQuick(message.name) ? CallLane::quick : CallLane::blocking;
    auto call = std::make_shared<std::pair<PageMessage, AnswerSink>>(std::move(message), std::move(deliver));
    return pool.post(
        lane,
        [bindings, call] {
            const PageMessage& asked = call->first;
            // A fault on the way still delivers nothing, so the window lets the call go.
            std::optional<std::string> text;
            reportingFaults(*bindings, asked.name, [&] {
                if (auto answer = bindings->call(asked.name, asked.args)) text = answerMessage(asked.id, *answer);
            });
            reportingFaults(*bindings, asked.name, [&] { call->second(std::move(text)); });
        },
        [bindings, call] { reportingFaults(*bindings, call->first.name, [&] { call->second(std::nullopt); }); });
}

void endPageCalls(std::unique_ptr<CallPool> pool) {
    if (pool && !pool->shutdown(kPageCallGrace)) (void)pool.release();
}

}  // namespace kestrune::shell
