// Result<T>: a value or an AnyError. Move-only and [[nodiscard]].
//
//   Result<int> parse(...);
//   int n = TRY(parse(text));                       // propagate the error
//   TRY(save().code("file.write"));                  // wrap it in a key
//   auto f = TRY(open(p).code_with("file.read", [&](UserError e) {
//       return std::move(e).with("path", p); }));
#pragma once

#include "error/error.hpp"

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qarn {

// Keeps the outcome in a variant, value at index 0 and error at index 1, and lets functions return
// a plain T, an AnyError or a UserError through the implicit constructors. A caller tests ok(),
// then moves out the value or the error; TRY does both steps and needs ok(), take() and
// take_error() under the same names here and in the void form. code() and code_with() sit between
// a call and TRY and put a new outermost link on a failure.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {} // NOLINT
    Result(AnyError e) : m_v(std::in_place_index<1>, std::move(e)) {}  // NOLINT
    Result(UserError e) : m_v(std::in_place_index<1>, AnyError(std::move(e))) {} // NOLINT
    // Lets a function return something T can be built from, such as a string literal for
    // Result<std::string>. The exclusions leave T itself and both error types to the constructors
    // above, so an error is stored as an error even when T could be built from it.
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, AnyError> && !std::is_same_v<std::decay_t<U>, UserError>)
    Result(U&& value) : m_v(std::in_place_index<0>, T(std::forward<U>(value))) {} // NOLINT

    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: the assert is gone under NDEBUG, and std::get then throws
    // std::bad_variant_access.
    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T take() && { assert(ok()); return std::move(std::get<0>(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const AnyError& error() const { assert(!ok()); return std::get<1>(m_v); }
    AnyError take_error() && { assert(!ok()); return std::move(std::get<1>(m_v)); }

    // On failure, wrap the error as the cause of a new key.
    Result code(const char* key) && {
        if (ok()) return std::move(*this);
        return UserError(key).caused_by(std::move(*this).take_error());
    }
    // add_params runs only on failure, so costly parameters are not built on success. It must
    // return the UserError it was given; the old error is attached afterwards as the cause.
    template <class F>
    Result code_with(const char* key, F&& add_params) && {
        if (ok()) return std::move(*this);
        UserError e = add_params(UserError(key));
        return std::move(e).caused_by(std::move(*this).take_error());
    }

private:
    std::variant<T, AnyError> m_v;
};

// A variant cannot hold void, so an empty optional stands for success and a default-constructed
// Result is a success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AnyError e) : m_err(std::move(e)) {}  // NOLINT
    Result(UserError e) : m_err(AnyError(std::move(e))) {} // NOLINT
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    bool ok() const { return !m_err.has_value(); }
    explicit operator bool() const { return ok(); }
    // Does nothing, but lets TRY end in take() for either form.
    void take() && {}
    const AnyError& error() const { assert(!ok()); return *m_err; }
    AnyError take_error() && { assert(!ok()); return std::move(*m_err); }

    Result code(const char* key) && {
        if (ok()) return std::move(*this);
        return UserError(key).caused_by(std::move(*this).take_error());
    }
    template <class F>
    Result code_with(const char* key, F&& add_params) && {
        if (ok()) return std::move(*this);
        UserError e = add_params(UserError(key));
        return std::move(e).caused_by(std::move(*this).take_error());
    }

private:
    std::optional<AnyError> m_err;
};

// For `return ok();` at the end of a Result<void> function; inside Result the name means the
// member test instead.
inline Result<void> ok() { return {}; }

} // namespace qarn

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise yields the value (nothing for Result<void>).
#define TRY(...)                                                   \
    ({                                                             \
        auto qarn_try_result_ = (__VA_ARGS__);                     \
        if (!qarn_try_result_.ok())                                \
            return std::move(qarn_try_result_).take_error();       \
        std::move(qarn_try_result_).take();                        \
    })
