// Value: the dynamic value read from JSON and held in the result map, plus the
// nullable field types every record uses.
//
//   Value v = Map{{"a", NumberText{"1.50"}}, {"b", Value()}};
//   PrintForm(v) == "map[a:1.50 b:<nil>]"
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tg {

using OptString = std::optional<std::string>;
using OptInt = std::optional<int64_t>;
using OptBool = std::optional<bool>;

// Header and query maps: exact, case-sensitive keys in byte order; a null value is absent.
using StringMap = std::map<std::string, std::optional<std::string>>;

// The exact characters of a JSON number literal as received. Never converted on reading,
// so 1.50 stays 1.50 and a twenty-one digit integer keeps every digit.
struct NumberText {
  std::string text;

  Result<int64_t> ToInt64() const;
  Result<double> ToFloat64() const;
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

// A byte sequence, as distinct from text: written to JSON as base64.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A readable byte stream, read once. Response bodies arrive as one.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads to the end. A failure while reading (a broken connection, a time-out) is
  // reported here, not when the stream was handed over.
  virtual Result<std::string> ReadAll() = 0;
  virtual void Close() {}
};

// A stream over bytes already in memory.
class StringStream final : public ByteStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  Result<std::string> ReadAll() override { return std::exchange(data_, std::string()); }

 private:
  std::string data_;
};

struct Value;
using Map = std::map<std::string, Value>;
using List = std::vector<Value>;
using StreamPtr = std::shared_ptr<ByteStream>;

struct Value {
  // std::monostate is the absent value (JSON null).
  using Storage = std::variant<std::monostate, bool, int64_t, NumberText, std::string, Bytes,
                               List, Map, StreamPtr>;
  Storage v;

  Value() = default;
  Value(std::nullptr_t) {}                              // NOLINT
  Value(bool b) : v(b) {}                               // NOLINT
  Value(int64_t i) : v(i) {}                            // NOLINT
  Value(int i) : v(int64_t{i}) {}                       // NOLINT
  Value(NumberText n) : v(std::move(n)) {}              // NOLINT
  Value(std::string s) : v(std::move(s)) {}             // NOLINT
  Value(const char* s) : v(std::string(s)) {}           // NOLINT
  Value(std::string_view s) : v(std::string(s)) {}      // NOLINT
  Value(Bytes b) : v(std::move(b)) {}                   // NOLINT
  Value(List l) : v(std::move(l)) {}                    // NOLINT
  Value(Map m) : v(std::move(m)) {}                     // NOLINT
  Value(StreamPtr s) : v(std::move(s)) {}               // NOLINT
  // A nullable text field: unset becomes the absent value.
  Value(const OptString& s) { if (s) v = *s; }          // NOLINT
  Value(const OptInt& i) { if (i) v = *i; }             // NOLINT
  Value(const OptBool& b) { if (b) v = *b; }            // NOLINT

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v); }
  template <class T> bool Is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* As() const { return std::get_if<T>(&v); }
  template <class T> T* As() { return std::get_if<T>(&v); }

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
};

// A whole number held as an integer or as integer number text; nothing for any other
// value, and for number text that is not an integer in the 64-bit range.
std::optional<int64_t> WholeNumber(const Value& value);

// The general print form: <nil>, unquoted text and number text, decimal integers,
// true/false, map[k:v ...] with keys in byte order, [a b ...]. Bytes print as the bytes
// themselves and a stream as <stream>.
std::string PrintForm(const Value& value);

// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD: one per byte, so a
// truncated three-byte sequence becomes two. Encoded surrogates are not valid.
std::string ToValidUtf8(std::string_view text);

}  // namespace tg
