#pragma once
// Errors cross every boundary as values: the failure is the system's error text.
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}
// A text held as a view (a constant, a parameter) is copied into the error.
template <class View>
    requires std::same_as<View, std::string_view>
inline std::unexpected<std::string> fail(View message) {
    return std::unexpected(std::string(message));
}

namespace detail {
// Hands the value out as a new object. A statement expression whose last
// expression refers into one of its own locals dangles inside lambdas (g++ 12).
template <class T, class E>
T take_result_value(std::expected<T, E>&& result) {
    return std::move(*result);
}
template <class E>
void take_result_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace orvel

// Unwraps a Result or returns its error from the enclosing function.
// Works as a statement on a Status too.
#define TRY(expr)                                                  \
    ({                                                             \
        auto _try_result = (expr);                                 \
        if (!_try_result)                                          \
            return std::unexpected(std::move(_try_result).error()); \
        ::orvel::detail::take_result_value(std::move(_try_result));  \
    })
