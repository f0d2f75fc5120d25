// Errors are values: anything outside input can break returns Result<T>, whose error is
// the message text a user reads. Broken internal invariants throw Panic instead.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace norvik {

// The error side of a Result: one message text, context prefixed where it happens.
struct Error {
    std::string message;
};

// Builds an Error from a fmt pattern: `return err("open {}: {}", path, why);`
template <typename... Args>
Error err(fmt::format_string<Args...> pattern, Args&&... args) {
    return Error{fmt::format(pattern, std::forward<Args>(args)...)};
}
inline Error err_text(std::string message) { return Error{std::move(message)}; }

// A broken internal invariant; caught only around tree walks, GPU set-up and thread bodies.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

template <typename... Args>
[[noreturn]] void panic(fmt::format_string<Args...> pattern, Args&&... args) {
    throw Panic(fmt::format(pattern, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const {
        if (ok()) throw Panic("Result::error() on a success value");
        return std::get<1>(v_).message;
    }
    // The error with a context prefix, for passing one level up: "read header: {}".
    Error context(std::string_view prefix) const { return Error{fmt::format("{}: {}", prefix, error())}; }

private:
    void check() const {
        if (!ok()) throw Panic("Result::value() on an error: " + std::get<1>(v_).message);
    }
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        if (ok()) throw Panic("Result::error() on a success value");
        return e_->message;
    }
    Error context(std::string_view prefix) const { return Error{fmt::format("{}: {}", prefix, error())}; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace norvik
