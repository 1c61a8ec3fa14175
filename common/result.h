// Result<T>: a value or an Error, the way every operation of the client layer reports.
//
//   Result<int64_t> r = Parse(text);
//   if (!r.ok()) return r.error();   // errors travel up unchanged
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tg {

namespace client {
class SDKError;
}

// What went wrong, said by the code that saw it fail, so callers decide on the kind and
// never on the wording, which is for people and may change.
enum class FailureKind {
  kOther,
  kHostNotResolved,   // the service's host name: a wrong region id, or DNS down
  kProxyNotResolved,  // the proxy's host name
  kConnect,           // no TCP connection: refused, unreachable
  kTls,               // the handshake or the certificate
  kTimeout,           // a time-out or a deadline passed
  kDeferred,          // not attempted: the call quota had no room before the deadline
};

// An error is its text. Errors made from an error response also carry the SDKError
// record they came from, so the retry rule can read its status code; failures of the
// exchange itself carry their kind.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, FailureKind kind) : text_(std::move(text)), kind_(kind) {}
  Error(std::string text, std::shared_ptr<const client::SDKError> sdk)
      : text_(std::move(text)), sdk_(std::move(sdk)) {}

  const std::string& Text() const { return text_; }
  FailureKind Kind() const { return kind_; }
  const client::SDKError* Sdk() const { return sdk_.get(); }
  std::shared_ptr<const client::SDKError> SdkShared() const { return sdk_; }

 private:
  std::string text_;
  FailureKind kind_ = FailureKind::kOther;
  std::shared_ptr<const client::SDKError> sdk_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that produces nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  static Status Ok() { return Status(); }
  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

}  // namespace tg
