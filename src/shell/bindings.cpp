#include "shell/bindings.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "core/base64.hpp"
#include "platform/platform.hpp"

namespace kestrune::shell {

Reporter standardErrorReporter() {
    return [](std::string_view text) { (void)platform::writeStandardError("ERR | " + std::string(text) + "\n"); };
}

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace detail {

namespace {

const char* kindOf(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "nothing";
        default: return "number";
    }
}

Error mismatch(const char* expected, const Json& value) {
    return Error(std::string("cannot decode ") + describeJson(value) + " as " + expected);
}

}  // namespace

std::string describeJson(const Json& value) {
    std::string text = dumpJson(value);
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    if (value.is_null()) return "null";
    return std::string(kindOf(value)) + " " + text;
}

std::string argumentCountMessage(std::size_t expected, std::size_t got) {
    return "expected " + std::to_string(expected) + (expected == 1 ? " argument" : " arguments") + ", got " +
           std::to_string(got);
}

Result<bool> Param<bool>::decode(const Json& value) {
    if (value.is_null()) return false;
    if (!value.is_boolean()) return mismatch("a boolean", value);
    return value.get<bool>();
}

Result<std::int64_t> Param<std::int64_t>::decode(const Json& value) {
    if (value.is_null()) return std::int64_t{0};
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Error("cannot decode " + describeJson(value) + " as a 64-bit integer: out of range");
        }
        return static_cast<std::int64_t>(unsigned_value);
    }
    return mismatch("an integer", value);
}

Result<double> Param<double>::decode(const Json& value) {
    if (value.is_null()) return 0.0;
    if (!value.is_number()) return mismatch("a number", value);
    return value.get<double>();
}

Result<std::string> Param<std::string>::decode(const Json& value) {
    if (value.is_null()) return std::string();
    if (!value.is_string()) return mismatch("a string", value);
    return value.get<std::string>();
}

Result<std::string> Param<std::span<const std::byte>>::decode(const Json& value) {
    if (value.is_null()) return std::string();
    if (!value.is_string()) return mismatch("a Base64 string", value);
    auto bytes = base64Decode(value.get_ref<const std::string&>());
    if (!bytes) return Error("cannot decode " + describeJson(value) + " as bytes: not a Base64 string");
    return std::move(*bytes);
}

}  // namespace detail

Bindings::Bindings(Reporter report) : report_(std::move(report)) {}

void Bindings::add(const std::string& objectName, const std::string& methodName, Invoker invoker) {
    invokers_.insert_or_assign(objectName + "." + methodName, std::move(invoker));
    auto& methods = objects_[objectName];
    if (std::find(methods.begin(), methods.end(), methodName) == methods.end()) methods.push_back(methodName);
}

bool Bindings::has(std::string_view name) const { return invokers_.find(name) != invokers_.end(); }

void Bindings::markQuick(std::string_view name) { quick_.emplace(name); }

bool Bindings::isQuick(std::string_view name) const { return quick_.find(name) != quick_.end(); }

void Bindings::report(std::string_view text) const {
    if (!report_) return;
    // A report stays one line whatever the page put into it: a method name or an origin
    // with a line break must not start lines of its own on the error channel.
    // The C1 controls (U+0080 to U+009F, which terminals obey as they do ESC sequences)
    // and the line and paragraph separators U+2028 and U+2029 are escaped as well.
    static constexpr char hex[] = "0123456789abcdef";
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t ahead) {
            return i + ahead < text.size() ? static_cast<unsigned char>(text[i + ahead]) : 0;
        };
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 0xF];
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            line += "\\u00";
            line += hex[next(1) >> 4];
            line += hex[next(1) & 0xF];
            ++i;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            line += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            line += static_cast<char>(c);
        }
    }
    report_(line);
}

std::optional<Answer> Bindings::call(std::string_view name, const Json& args) const {
    const auto found = invokers_.find(name);
    if (found == invokers_.end()) {
        report("method '" + std::string(name) + "' not registered");
        return std::nullopt;
    }
    const auto badArguments = [&](const std::string& why) {
        std::string message = "error parsing arguments: " + why;
        report(message);
        return Answer::failure(std::move(message));
    };
    if (!args.is_array()) return badArguments("the arguments are not a JSON array but " + detail::describeJson(args));

    try {
        Result<Answer> answer = found->second(args);
        if (!answer) return badArguments(answer.error().message());
        return std::move(answer.value());
    } catch (const std::exception& fault) {
        report("method '" + std::string(name) + "' failed: " + fault.what());
    } catch (...) {
        report("method '" + std::string(name) + "' failed: unknown exception");
    }
    return std::nullopt;
}

}  // namespace kestrune::shell
