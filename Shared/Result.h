#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel {

// An errno value as an error code.
inline std::error_code systemError(int error) {
    return {error, std::system_category()};
}
// The errno the last failed call left.
inline std::error_code lastSystemError() {
    return systemError(errno);
}

// Why a request failed: its error code and, where the other side worded the refusal itself (a
// D-Bus service's message, a peer's reason), those words.
struct Failure {
    std::error_code code;
    std::string said; // empty: the code's own text

    Failure(std::error_code error, std::string words = {}) : code(error), said(std::move(words)) {}
    std::string message() const { return said.empty() ? code.message() : said; }
    bool operator==(const Failure&) const = default;
};

// A value, or the failure that kept it from being had.
template <class T = void> class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
    Result(std::error_code error) : Result(Failure(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& operator*() const& { return std::get<0>(state_); }
    T& operator*() & { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    const T* operator->() const { return &std::get<0>(state_); }
    T value_or(T fallback) const& { return ok() ? **this : std::move(fallback); }
    const Failure& error() const { return std::get<1>(state_); }
    bool operator==(const Result&) const = default;

private:
    std::variant<T, Failure> state_;
};

// Done, or the failure.
template <> class Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}
    Result(std::error_code error) {
        if (error)
            failure_.emplace(error);
    }
    static Result done() { return {}; }

    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }
    const Failure& error() const { return *failure_; }
    bool operator==(const Result&) const = default;

private:
    std::optional<Failure> failure_;
};

} // namespace quorvel
