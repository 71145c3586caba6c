#include "shell/bridge.hpp"

#include <array>
#include <cstdint>
#include <random>

#include "core/text.hpp"

namespace kestrune::shell {

namespace {

// Builds window.backend from the bound names. `send` comes from the transport, which
// exists only in the top document of the page origin; anywhere else the functions fail.
// Drag starts follow the `--window-draggable` property: a single primary-button press on
// a "drag" element, then a move with the button still down.
constexpr std::string_view kBridgeScript = R"js((() => {
  "use strict";
  const objects = @OBJECTS@;
  const take = window["@TRANSPORT@"];
  const send = typeof take === "function" ? take() : null;
  const open = new Set();
  const newId = (name) => {
    for (;;) {
      const id = name + "-" + Math.floor(Math.random() * 4294967296);
      if (!open.has(id)) return id;
    }
  };
  const call = (name, args) => new Promise((resolve, reject) => {
    if (send === null) {
      reject("bound functions are only available in the launcher's top document");
      return;
    }
    const id = newId(name);
    open.add(id);
    send({ kind: "call", name, args, id }, (text) => {
      // No answer at all (an unknown name, a fault in the operation) leaves the call open.
      let answer;
      try { answer = JSON.parse(text); } catch { return; }
      if (answer === null || answer.id !== id) return;
      open.delete(id);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) reject(answer.error);
      else resolve(answer.result);
    });
  });
  const backend = {};
  for (const [object, methods] of Object.entries(objects)) {
    const functions = {};
    for (const method of methods) {
      functions[method] = (...args) => call(object + "." + method, args);
    }
    backend[object] = Object.freeze(functions);
  }
  Object.defineProperty(window, "backend", { value: Object.freeze(backend), enumerable: true });

  if (send === null) return;
  const isDragHandle = (target) => {
    const element = target instanceof Element ? target : (target && target.parentElement);
    if (!element) return false;
    return getComputedStyle(element).getPropertyValue("--window-draggable").trim() === "drag";
  };
  let armed = false;
  window.addEventListener("mousedown", (event) => {
    armed = event.button === 0 && event.buttons === 1 && event.detail === 1 && isDragHandle(event.target);
  }, true);
  window.addEventListener("mousemove", (event) => {
    if (!armed) return;
    armed = false;
    if (event.buttons === 1) send({ kind: "drag" }, () => {});
  }, true);
  window.addEventListener("mouseup", () => { armed = false; }, true);
})();)js";

// Injected by the engine at document start into top documents of the page origin only:
// frames never see it. It keeps the page load's key in its closure and gives the page's
// bridge a `send` function, once. What it uses is captured before any page script runs.
// The key goes first into every message, where the shell checks it before parsing. It is
// joined to the text as a string only: an object holding it would meet whatever setters
// or toJSON a page script put on Object.prototype.
constexpr std::string_view kTransportScript = R"js((() => {
  "use strict";
  const stringify = JSON.stringify;
  const key = "@KEY@";
  const origin = window.location.origin;
  const head = '{"key":"' + key + '","origin":' + stringify(origin);
@CHANNEL@
  const send = (message, onAnswer) => {
    const body = stringify(message);
    deliver(head + (body === "{}" ? "}" : "," + body.slice(1)), message, onAnswer);
  };
  let given = false;
  Object.defineProperty(window, "@TRANSPORT@", {
    configurable: true,
    value: () => {
      delete window["@TRANSPORT@"];
      if (given) return null;
      given = true;
      return send;
    },
  });
})();)js";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool sameKey(std::string_view a, std::string_view b) {
    // Compared in full whatever the first difference, so timing tells nothing.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// What a refused message says its origin is, for the report alone: the string member
// "origin" among the leading members of a JSON object, read without parsing the rest
// (a refused message may be anything a foreign frame cares to post).
std::string claimedOrigin(std::string_view text) {
    constexpr std::size_t kMembers = 8;
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    // A JSON string token at `at`, quotes included; empty when there is none.
    const auto stringToken = [&]() -> std::string_view {
        if (at >= text.size() || text[at] != '"') return {};
        for (std::size_t end = at + 1; end < text.size(); ++end) {
            if (text[end] == '\\') {
                ++end;
            } else if (text[end] == '"') {
                const std::string_view token = text.substr(at, end + 1 - at);
                at = end + 1;
                return token;
            }
        }
        return {};
    };
    skipBlanks();
    if (at >= text.size() || text[at] != '{') return "unknown";
    ++at;
    for (std::size_t member = 0; member < kMembers; ++member) {
        skipBlanks();
        const std::string_view name = stringToken();
        skipBlanks();
        if (name.empty() || at >= text.size() || text[at] != ':') break;
        ++at;
        skipBlanks();
        if (at < text.size() && text[at] == '"') {
            const std::string_view value = stringToken();
            if (value.empty()) break;
            if (name == "\"origin\"") {
                const Json decoded = Json::parse(value, nullptr, false);
                return decoded.is_string() ? decoded.get<std::string>() : "unknown";
            }
        } else {
            // A number, true, false or null; anything nested ends the search.
            const std::size_t begin = at;
            while (at < text.size() && std::string_view(",}").find(text[at]) == std::string_view::npos &&
                   text[at] != '{' && text[at] != '[' && text[at] != '"') {
                ++at;
            }
            if (at == begin || name == "\"origin\"") break;
        }
        skipBlanks();
        if (at >= text.size() || text[at] != ',') break;
        ++at;
    }
    return "unknown";
}

}  // namespace

std::string newBridgeKey() {
    std::random_device random;
    std::array<char, 16> bytes{};
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return toHex(std::string_view(bytes.data(), bytes.size()));
}

std::string bridgeTag(const Bindings& bindings) {
    Json objects = Json::object();
    for (const auto& [object, methods] : bindings.objects()) objects[object] = methods;
    std::string script = replaceAll(std::string(kBridgeScript), "@OBJECTS@", dumpJson(objects));
    script = replaceAll(std::move(script), "@TRANSPORT@", kTransportGlobal);
    return "<script>" + script + "</script>";
}

std::string transportScript(std::string_view channel, std::string_view key) {
    std::string script = replaceAll(std::string(kTransportScript), "@CHANNEL@", channel);
    script = replaceAll(std::move(script), "@KEY@", key);
    return replaceAll(std::move(script), "@TRANSPORT@", kTransportGlobal);
}

Result<PageMessage> readPageMessage(std::string_view text, std::string_view key) {
    // The key is checked on the raw text, before anything is parsed: the transport writes
    // it as the first member, {"key":"<key>",... A message from anywhere else is refused
    // without building a document from it.
    constexpr std::string_view kOpening = R"({"key":")";
    const bool keyed = !key.empty() && text.size() > kOpening.size() + key.size() && text.starts_with(kOpening) &&
                       sameKey(text.substr(kOpening.size(), key.size()), key) &&
                       text[kOpening.size() + key.size()] == '"';
    if (!keyed) return Error("Blocked request from unauthorized origin: " + claimedOrigin(text));
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return Error("invalid message: not a JSON object");
    // A second "key" member further on would be the one the document keeps.
    if (const auto given = message.find("key"); given == message.end() || *given != key) {
        return Error("Blocked request from unauthorized origin: " + claimedOrigin(text));
    }

    PageMessage opened;
    const auto kind = message.find("kind");
    if (kind != message.end() && *kind == "drag") {
        opened.kind = PageMessage::Kind::drag;
        return opened;
    }
    if (kind == message.end() || *kind != "call") return Error("invalid message: unknown kind");
    const auto name = message.find("name");
    const auto id = message.find("id");
    if (name == message.end() || !name->is_string()) return Error("invalid message: no method name");
    if (id == message.end() || !id->is_string()) return Error("invalid message: no call identifier");
    opened.name = name->get<std::string>();
    opened.id = id->get<std::string>();
    const auto args = message.find("args");
    opened.args = args == message.end() ? Json::array() : *args;
    return opened;
}

std::string pageMessage(std::string_view key, std::string_view origin, const Json& fields) {
    Json rest = fields;
    rest.erase("key");
    rest.erase("origin");
    const std::string body = dumpJson(rest);
    return R"({"key":")" + std::string(key) + R"(","origin":)" + dumpJson(Json(std::string(origin))) +
           (body == "{}" ? "}" : "," + body.substr(1));
}

std::string answerMessage(std::string_view id, const Answer& answer) {
    Json message = Json::object();
    message["id"] = std::string(id);
    message[answer.failed ? "error" : "result"] = answer.value;
    return dumpJson(message);
}

std::optional<std::string> dispatchMessage(const Bindings& bindings, std::string_view text, std::string_view key) {
    auto message = readPageMessage(text, key);
    if (!message) {
        bindings.report(message.error().message());
        return std::nullopt;
    }
    if (message->kind != PageMessage::Kind::call) return std::nullopt;
    auto answer = bindings.call(message->name, message->args);
    if (!answer) return std::nullopt;
    return answerMessage(message->id, *answer);
}

}  // namespace kestrune::shell
