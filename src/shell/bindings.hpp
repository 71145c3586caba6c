#pragma once

// The table of operations the page may call, and the running of one call: strict
// decoding of the JSON arguments into the parameter types, the operation itself, and the
// JSON encoding of its result. No window and no threads here: the shell runs each call
// on a worker of its call pool (call_pool.hpp) and carries the answer back to the page.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrune::shell {

using Json = nlohmann::json;

// Where the shell's reports go. Each report becomes one line "ERR | <text>".
using Reporter = std::function<void(std::string_view text)>;
// Writes reports to standard error.
Reporter standardErrorReporter();

// What a call answers the page: its result, or a failure text that fails the page's
// promise.
struct Answer {
    bool failed = false;
    Json value;  // the result, or the failure's text

    static Answer result(Json value) { return {false, std::move(value)}; }
    static Answer failure(std::string text) { return {true, Json(std::move(text))}; }
    bool operator==(const Answer&) const = default;
};

// JSON text that stays valid whatever bytes a string holds (invalid UTF-8 is replaced).
std::string dumpJson(const Json& value);

namespace detail {

// Decoding of one argument into a parameter type. Storage is what the decoded value
// lives in until the call returns; pass() hands it to the operation.
template <class T>
struct Param;

template <>
struct Param<bool> {
    using Storage = bool;
    static Result<Storage> decode(const Json& value);
    static bool pass(const Storage& stored) { return stored; }
};

template <>
struct Param<std::int64_t> {
    using Storage = std::int64_t;
    static Result<Storage> decode(const Json& value);
    static std::int64_t pass(const Storage& stored) { return stored; }
};

template <>
struct Param<double> {
    using Storage = double;
    static Result<Storage> decode(const Json& value);
    static double pass(const Storage& stored) { return stored; }
};

template <>
struct Param<std::string> {
    using Storage = std::string;
    static Result<Storage> decode(const Json& value);
    static std::string pass(const Storage& stored) { return stored; }
};

// A byte sequence travels as a Base64 string.
template <>
struct Param<std::span<const std::byte>> {
    using Storage = std::string;
    static Result<Storage> decode(const Json& value);
    static std::span<const std::byte> pass(const Storage& stored) {
        return std::as_bytes(std::span<const char>(stored.data(), stored.size()));
    }
};

template <class T>
struct Param<const T&> : Param<T> {};

// Encoding of a result. Class types go through their to_json (found by ADL).
template <class R>
struct ResultEncoder {
    static Answer encode(const R& value) { return Answer::result(Json(value)); }
};

template <>
struct ResultEncoder<double> {
    static Answer encode(double value) {
        // JSON has no NaN or infinity.
        if (!std::isfinite(value)) return Answer::failure("json: unsupported value: " + std::to_string(value));
        return Answer::result(Json(value));
    }
};

// A result that may carry a failure answers with the failure's message instead.
template <class T>
struct ResultEncoder<Result<T>> {
    static Answer encode(const Result<T>& value) {
        if (!value) return Answer::failure(value.error().message());
        return ResultEncoder<T>::encode(value.value());
    }
};

std::string describeJson(const Json& value);
std::string argumentCountMessage(std::size_t expected, std::size_t got);

template <class... Params>
using StorageTuple = std::tuple<typename Param<std::remove_cvref_t<Params>>::Storage...>;

template <class... Params, std::size_t... I>
std::optional<std::string> decodeArguments(const Json& args, StorageTuple<Params...>& storage,
                                           std::index_sequence<I...>) {
    std::optional<std::string> problem;
    const auto one = [&](auto index, auto& slot) {
        if (problem) return;
        using P = std::remove_cvref_t<std::tuple_element_t<decltype(index)::value, std::tuple<Params...>>>;
        auto decoded = Param<P>::decode(args[decltype(index)::value]);
        if (!decoded) {
            problem = "argument " + std::to_string(decltype(index)::value + 1) + ": " + decoded.error().message();
        } else {
            slot = std::move(decoded.value());
        }
    };
    (one(std::integral_constant<std::size_t, I>{}, std::get<I>(storage)), ...);
    return problem;
}

}  // namespace detail

class Bindings {
public:
    // Runs one call with a JSON array of arguments: the answer, or an error that tells
    // why the arguments do not fit. Throws whatever the operation throws.
    using Invoker = std::function<Result<Answer>(const Json& args)>;

    explicit Bindings(Reporter report = standardErrorReporter());

    // Binds `method` of `object` under "<objectName>.<methodName>". The object must
    // outlive every call.
    template <class T, class R, class... Params>
    void bind(const std::string& objectName, const std::string& methodName, T& object, R (T::*method)(Params...)) {
        add(objectName, methodName, [&object, method](const Json& args) -> Result<Answer> {
            if (args.size() != sizeof...(Params)) {
                return Error(detail::argumentCountMessage(sizeof...(Params), args.size()));
            }
            detail::StorageTuple<Params...> storage{};
            if constexpr (sizeof...(Params) > 0) {
                auto problem = detail::decodeArguments<Params...>(args, storage, std::index_sequence_for<Params...>{});
                if (problem) return Error(std::move(*problem));
            }
            return std::apply(
                [&](auto&... stored) -> Answer {
                    if constexpr (std::is_void_v<R>) {
                        (object.*method)(detail::Param<std::remove_cvref_t<Params>>::pass(stored)...);
                        return Answer::result(nullptr);
                    } else {
                        return detail::ResultEncoder<std::remove_cvref_t<R>>::encode(
                            (object.*method)(detail::Param<std::remove_cvref_t<Params>>::pass(stored)...));
                    }
                },
                storage);
        });
    }

    // The bound names by object, in binding order: what the page's bridge exposes.
    const std::map<std::string, std::vector<std::string>>& objects() const { return objects_; }
    bool has(std::string_view name) const;

    // Marks the bound call `name` quick: it answers at once from memory (a counter, a
    // setting) and never waits for the network, the disk, a process or another call. The
    // shell runs quick calls on workers of their own, so calls that block cannot hold
    // them up. Every other call counts as one that may block.
    void markQuick(std::string_view name);
    bool isQuick(std::string_view name) const;

    // Runs the named operation ("App.NeedsUpdate") with a JSON array of arguments to its
    // end, on the calling thread. Nothing when the call gets no answer: an unknown name,
    // or a fault that escaped the operation; either is reported.
    std::optional<Answer> call(std::string_view name, const Json& args) const;

    // Hands `text` to the reporter as one line: line breaks and other control characters
    // are escaped.
    void report(std::string_view text) const;

private:
    void add(const std::string& objectName, const std::string& methodName, Invoker invoker);

    Reporter report_;
    std::map<std::string, Invoker, std::less<>> invokers_;
    std::map<std::string, std::vector<std::string>> objects_;
    std::set<std::string, std::less<>> quick_;
};

}  // namespace kestrune::shell
