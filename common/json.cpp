// The reader is written by hand: the values it produces keep every number literal as its
// text (no library we can use does that without a detour through double), and its error
// texts are part of what the user sees, so they must be exactly these. It reads in one pass
// with an explicit stack, so nesting depth costs heap, not call stack, and is capped.

#include "common/json.h"

#include <array>

#include "common/escape.h"
#include "common/text.h"
#include "common/utf8_internal.h"

namespace tg {
namespace {

// Deeper input is refused rather than read. Values are destroyed, printed and written
// recursively, and this bound keeps that well inside the stack even in sanitizer builds;
// the service's answers nest a handful of levels.
constexpr size_t kMaxDepth = 1000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a string body can copy as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The offending byte as the error text shows it: read as the code point of the same number
// (so a stray byte 0xEF shows as 'ï'), in single quotes, escaped where it is not printable.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return R"('\'')";
    case '"': return "'\"'";
    case '\\': return R"('\\')";
    case '\a': return R"('\a')";
    case '\b': return R"('\b')";
    case '\f': return R"('\f')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    case '\v': return R"('\v')";
    default: break;
  }
  std::string out = "'";
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kLowerHexDigits[c >> 4];
    out += kLowerHexDigits[c & 0xF];
  } else if (c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
    out += "\\u00";
    out += kLowerHexDigits[c >> 4];
    out += kLowerHexDigits[c & 0xF];
  } else {
    internal::AppendUtf8(out, c);
  }
  out += '\'';
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view in)
      : p_(reinterpret_cast<const unsigned char*>(in.data())), end_(p_ + in.size()) {}

  // One stage at a time: a value (or the opening of a container), a member's key, and what
  // follows a value. The containers being filled stay on open_, each the last member of
  // the one before, so no stage recurses however deep the document.
  Result<Value> Read() {
    skipSpace();
    if (p_ == end_) return Error("EOF");
    Value root;
    slot_ = &root;
    for (Next next = Next::kValue; next != Next::kDone;) {
      Result<Next> step = next == Next::kValue ? readValue()
                          : next == Next::kKey ? readKey()
                                               : afterValue();
      if (!step.ok()) return step.error();
      next = *step;
    }
    return root;
  }

 private:
  enum class Next { kValue, kKey, kAfterValue, kDone };

  Result<Next> readValue() {
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    const unsigned char c = *p_;
    if (c != '{' && c != '[') {
      if (!readScalar(*slot_)) return Error(std::move(error_));
      return Next::kAfterValue;
    }
    if (open_.size() >= kMaxDepth) return fail(c, "exceeded max depth");
    ++p_;
    open_.push_back(slot_);
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    if (c == '{') {
      slot_->v.emplace<Map>();
    } else {
      slot_->v.emplace<List>();
    }
    if (*p_ == (c == '{' ? '}' : ']')) {
      ++p_;
      open_.pop_back();
      return Next::kAfterValue;
    }
    if (c == '{') return Next::kKey;
    slot_ = &slot_->As<List>()->emplace_back();
    return Next::kValue;
  }

  Result<Next> readKey() {
    if (*p_ != '"') return fail(*p_, "looking for beginning of object key string");
    key_.clear();
    if (!readString(key_)) return Error(std::move(error_));
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    if (*p_ != ':') return fail(*p_, "after object key");
    ++p_;
    auto [it, fresh] = open_.back()->As<Map>()->try_emplace(key_);
    if (!fresh) it->second = Value();  // a repeated key: the last one wins
    slot_ = &it->second;
    return Next::kValue;
  }

  Result<Next> afterValue() {
    if (open_.empty()) return Next::kDone;  // whatever follows the first value is not examined
    skipSpace();
    if (p_ == end_) return unexpectedEof();
    const unsigned char c = *p_;
    if (List* list = open_.back()->As<List>()) {
      if (c == ',') {
        ++p_;
        slot_ = &list->emplace_back();
        return Next::kValue;
      }
      if (c != ']') return fail(c, "after array element");
    } else if (c == ',') {
      ++p_;
      skipSpace();
      if (p_ == end_) return unexpectedEof();
      return Next::kKey;
    } else if (c != '}') {
      return fail(c, "after object key:value pair");
    }
    ++p_;
    open_.pop_back();
    return Next::kAfterValue;
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  // "invalid character 'x' <place>", "EOF" and "unexpected EOF" end up after "panic: "
  // when a body is not JSON; an HTML page from a proxy shows as '<' looking for beginning
  // of value, which is the line operators search their logs for.
  Error fail(unsigned char c, const char* place) {
    error_ = "invalid character " + quoteChar(c) + " " + place;
    return Error(error_);
  }
  Error unexpectedEof() { return Error("unexpected EOF"); }

  // The helpers below record their failure in error_ and return false.
  bool setFail(unsigned char c, const char* place) {
    fail(c, place);
    return false;
  }
  bool setEof() {
    error_ = "unexpected EOF";
    return false;
  }

  bool readScalar(Value& slot) {
    const unsigned char c = *p_;
    switch (c) {
      case '"': {
        std::string s;
        if (!readString(s)) return false;
        slot.v = std::move(s);
        return true;
      }
      case 't':
        if (!readLiteral("true")) return false;
        slot.v = true;
        return true;
      case 'f':
        if (!readLiteral("false")) return false;
        slot.v = false;
        return true;
      case 'n':
        if (!readLiteral("null")) return false;
        slot.v = std::monostate();
        return true;
      default:
        if (c == '-' || IsDigit(c)) return readNumber(slot);
        return setFail(c, "looking for beginning of value");
    }
  }

  bool readLiteral(const char* word) {
    ++p_;
    for (const char* w = word + 1; *w; ++w, ++p_) {
      if (p_ == end_) return setEof();
      if (*p_ != static_cast<unsigned char>(*w)) {
        error_ = "invalid character " + quoteChar(*p_) + " in literal " + word + " (expecting '" +
                 *w + "')";
        return false;
      }
    }
    return true;
  }

  void readDigits() {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }

  // A number ends at the first byte that cannot continue it; at the end of the input it is
  // complete only when it could have ended there.
  bool readNumber(Value& slot) {
    const unsigned char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return setEof();
      if (!IsDigit(*p_)) return setFail(*p_, "in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      readDigits();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return setEof();
      if (!IsDigit(*p_)) return setFail(*p_, "after decimal point in numeric literal");
      readDigits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return setEof();
      if (!IsDigit(*p_)) return setFail(*p_, "in exponent of numeric literal");
      readDigits();
    }
    slot.v = NumberText{std::string(reinterpret_cast<const char*>(start),
                                    static_cast<size_t>(p_ - start))};
    return true;
  }

  // The value of the four hex digits at p, or -1.
  static int32_t hex4(const unsigned char* p) {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexDigitValue(p[i]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  }

  bool readString(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && kPlainInString[*p_]) ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return setEof();
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!readEscape(out)) return false;
      } else if (c < 0x20) {
        return setFail(c, "in string literal");
      } else if (size_t n = internal::ValidUtf8Length(p_, end_)) {
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      } else {
        out += internal::kReplacementUtf8;
        ++p_;
      }
    }
  }

  bool readEscape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return setEof();
    const unsigned char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': out += static_cast<char>(c); return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return setFail(c, "in string escape code");
    }
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return setEof();
      int h = HexDigitValue(*p_);
      if (h < 0) return setFail(*p_, "in \\u hexadecimal character escape");
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    if (cp >= 0xD800 && cp < 0xE000) {
      // Only a high surrogate directly followed by an escaped low one makes a character;
      // anything else is U+FFFD, and a following escape is read on its own.
      int32_t low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
      if (cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    internal::AppendUtf8(out, cp);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string key_;
  std::string error_;
  std::vector<Value*> open_;
  Value* slot_ = nullptr;
};

// Bytes a string can be written with as they are.
constexpr std::array<bool, 256> kPlainInOutput = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void writeString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out += '"';
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlainInOutput[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kLowerHexDigits[c >> 4];
          out += kLowerHexDigits[c & 0xF];
      }
      ++p;
      continue;
    }
    size_t n = internal::ValidUtf8Length(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript, so they are never written raw.
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

void writeBase64(std::string& out, std::string_view data) {
  out += '"';
  AppendBase64(out, data);
  out += '"';
}

bool writeValue(std::string& out, const Value& value) {
  return std::visit(
      [&out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, NumberText>) {
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeString(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          writeBase64(out, x.data);
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            if (!writeValue(out, x[i])) return false;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += '{';
          bool first = true;
          for (const auto& [k, v] : x) {  // std::map orders std::string keys bytewise
            if (!first) out += ',';
            first = false;
            writeString(out, k);
            out += ':';
            if (!writeValue(out, v)) return false;
          }
          out += '}';
        } else {
          static_assert(std::is_same_v<T, StreamPtr>);
          if (x) return false;
          out += "null";
        }
        return true;
      },
      value.v);
}

}  // namespace

Result<Value> ParseJson(std::string_view input) { return Reader(input).Read(); }

Result<Value> ParseJsonLenient(std::string_view input) { return Reader(input).Read(); }

Result<std::string> WriteJson(const Value& value) {
  std::string out;
  // Unlike the reader's texts this one starts "json: ", so it cannot pass for a bad body.
  if (!writeValue(out, value)) return Error("json: unsupported value: a byte stream");
  return out;
}

}  // namespace tg
