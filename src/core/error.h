#pragma once
// Error values: expected failures travel beside results, carrying the user-facing text.
// An Error is immutable once made; copies are cheap enough for error paths.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zl {

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }
    bool operator==(const Error&) const = default;

  private:
    std::string text_;
};

// Empty on success.
using Status = std::optional<Error>;

template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error err) : v_(std::move(err)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// A raised failure: what checkErr throws and the recovery steps catch.
class Panic : public std::runtime_error {
  public:
    explicit Panic(const Error& e) : std::runtime_error(e.message()) {}
    explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

// Abandons the current operation when err is set.
inline void checkErr(const Status& err) {
    if (err) throw Panic(*err);
}

}  // namespace zl
