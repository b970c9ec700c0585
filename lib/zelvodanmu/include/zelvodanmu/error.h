#pragma once
// Error values of the library. Every failing operation wraps the error it got in
// "name() error: " so the text carries the whole path; the inner error stays
// reachable for callers that want to look at the cause. Immutable once made;
// safe to copy and share between threads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelvodanmu {

class Error {
  public:
    // What kind of failure this is, where callers must tell kinds apart: an ordinary end
    // of a stream is known by its kind, never by its text, which a peer can choose.
    enum class Kind { other, endOfStream, closedConn };

    Error() = default;
    explicit Error(std::string text, Kind kind = Kind::other)
        : text_(std::move(text)), kind_(kind) {}

    // "name() error: " + inner text, remembering inner as the cause.
    static Error wrap(std::string_view name, const Error& inner) {
        Error e(std::string(name) + "() error: " + inner.text_);
        e.inner_ = std::make_shared<const Error>(inner);
        return e;
    }
    // A new text around inner (for messages that embed a cause differently).
    static Error withCause(std::string text, const Error& inner) {
        Error e(std::move(text));
        e.inner_ = std::make_shared<const Error>(inner);
        return e;
    }

    const std::string& message() const { return text_; }
    Kind kind() const { return kind_; }
    // The wrapped error, or nullptr.
    const Error* inner() const { return inner_.get(); }
    bool operator==(const Error& o) const { return text_ == o.text_; }

  private:
    std::string text_;
    Kind kind_ = Kind::other;
    std::shared_ptr<const Error> inner_;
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

}  // namespace zelvodanmu
