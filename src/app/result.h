// Expected failures travel as values: a Result holds either the value or the error, never both.
// TRY returns the error early; a broken invariant ends the process through trelm_panic.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace trelm {

[[noreturn]] inline void trelm_panic(const char* reason) {
    std::fprintf(stderr, "trelm : erreur interne : %s\n", reason);
    std::abort();
}

template <typename E>
struct Failure {
    E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename F>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) trelm_panic("valeur lue sur un échec");
        return std::get<0>(state_);
    }
    const T& value() const& {
        if (!ok()) trelm_panic("valeur lue sur un échec");
        return std::get<0>(state_);
    }
    T&& value() && {
        if (!ok()) trelm_panic("valeur lue sur un échec");
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & {
        if (ok()) trelm_panic("échec lu sur une valeur");
        return std::get<1>(state_);
    }
    const E& error() const& {
        if (ok()) trelm_panic("échec lu sur une valeur");
        return std::get<1>(state_);
    }
    E&& error() && {
        if (ok()) trelm_panic("échec lu sur une valeur");
        return std::get<1>(std::move(state_));
    }

private:
    std::variant<T, E> state_;
};

// Success without a value.
struct Unit {};

}  // namespace trelm

// Evaluates a Result; on failure returns its error from the enclosing function.
#define TRY(expr)                                                            \
    ({                                                                       \
        auto _trelm_try = (expr);                                            \
        if (!_trelm_try.ok()) return ::trelm::fail(std::move(_trelm_try).error()); \
        std::move(_trelm_try).value();                                       \
    })

// Evaluates a Result that cannot fail here; a failure is a broken invariant.
#define MUST(expr)                                                          \
    ({                                                                      \
        auto _trelm_must = (expr);                                          \
        if (!_trelm_must.ok()) ::trelm::trelm_panic("MUST a échoué : " #expr); \
        std::move(_trelm_must).value();                                     \
    })
