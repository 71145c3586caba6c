#pragma once

// The call channel between the page and the shell, apart from how a platform's web view
// carries the text.
//
// Page side, two scripts:
// - the transport, which the shell has the engine inject at document start into the
//   top document of the page origin only. It holds this window's random key in a closure
//   and hands the page's bridge a one-shot `send` function;
// - the bridge, inserted into the head of index.html, which builds
//   `window.backend.<Object>.<Method>(...)` from the bound names, turns answers into
//   settled promises, and reports drag starts.
// Every message carries the key of the current page load as its first member, where it
// is checked on the raw text before anything is parsed; a message without it (a frame of
// another origin, a nested frame, an earlier load) is refused.
//
// Messages, page to shell (JSON text, the key first and written without blanks):
//   {"key":"k","origin":"o","kind":"call","name":"App.NeedsUpdate","args":[...],"id":"App.NeedsUpdate-123"}
//   {"key":"k","origin":"o","kind":"drag"}
// Answers, shell to page:
//   {"id": ..., "result": value}   or   {"id": ..., "error": "text"}

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/bindings.hpp"

namespace kestrune::shell {

// Name of the global function through which the transport hands over `send`.
inline constexpr std::string_view kTransportGlobal = "__kestruneTransport";

// A fresh random key: 32 hexadecimal digits from the system's random source.
std::string newBridgeKey();

// The <script> element inserted into index.html.
std::string bridgeTag(const Bindings& bindings);

// The transport script for one page load, the same on every engine but for `channel`:
// the engine's own lines, run first inside the script's closure (they may `return` to
// leave a document without a transport), which define
//   deliver(text, message, onAnswer)
// to carry one message's text to the shell and hand the answer's text to onAnswer. The
// lines see `key` (this load's key) and `stringify` (JSON.stringify, taken before any
// page script ran).
std::string transportScript(std::string_view channel, std::string_view key);

struct PageMessage {
    enum class Kind { call, drag };
    Kind kind = Kind::call;
    std::string name;
    Json args;
    std::string id;
};

// Opens a message that arrived from the page. A message without this window's key is
// refused with "Blocked request from unauthorized origin: <origin it names>"; a keyed
// message that is malformed fails with what is wrong.
Result<PageMessage> readPageMessage(std::string_view text, std::string_view key);

// A message in the transport's form: the key, the origin, then the other fields.
std::string pageMessage(std::string_view key, std::string_view origin, const Json& fields);

// The answer's JSON text for the page.
std::string answerMessage(std::string_view id, const Answer& answer);

// One message in, its answer out, on the calling thread: what a shell does with every
// message, minus the threads. Nothing when the message is refused or gets no answer (a
// drag, an unknown name, a fault); every refusal is reported.
std::optional<std::string> dispatchMessage(const Bindings& bindings, std::string_view text, std::string_view key);

}  // namespace kestrune::shell
