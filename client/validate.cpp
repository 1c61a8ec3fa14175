#include "client/validate.h"

#include <cinttypes>
#include <cstdio>
#include <regex>

#include "common/text.h"
#include "common/utf8_internal.h"

namespace tg::client::validation {
namespace {

using Kind = FieldView::Kind;

// The key a field is written under: its declared name with a lower-case first letter.
std::string jsonKey(const char* name) {
  std::string key(name);
  if (!key.empty()) key[0] = ToLowerAscii(key[0]);
  return key;
}

std::string format(const char* fmt, const char* name, int64_t measured, int64_t bound) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, name, measured, bound);
  return buf;
}

std::string format(const char* fmt, const char* name, double measured, double bound) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, name, measured, bound);
  return buf;
}

// Code points of a UTF-8 text, where each byte that is not part of a valid sequence counts
// as one character of its own (as it would after replacement by U+FFFD).
int64_t codePoints(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  int64_t count = 0;
  while (p < end) {
    const size_t n = internal::ValidUtf8Length(p, end);
    p += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// The rule texts are the provider's validation wording word for word, odd grammar ("should
// be setted") included: it is what its users already see and search for, so it stays.
Status checkText(const char* name, const Rules& rules, const std::string& text) {
  if (rules.pattern != nullptr && !text.empty()) {
    bool matched = false;
    try {
      matched = std::regex_match(text, std::regex(rules.pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
      // No record carries such a rule; refusing is safer than letting the value through.
      return Error(std::string("the pattern ") + rules.pattern + " of " + name +
                   " is not a valid expression");
    }
    if (!matched) return Error(text + " is not matched " + rules.pattern);
  }
  const int64_t length = codePoints(text);
  if (rules.maxLength && !text.empty() && length > *rules.maxLength) {
    return Error(format("The length of %s is %" PRId64 " which is more than %" PRId64, name,
                        length, *rules.maxLength));
  }
  if (rules.minLength && length < *rules.minLength) {
    return Error(format("The length of %s is %" PRId64 " which is less than %" PRId64, name,
                        length, *rules.minLength));
  }
  return Status::Ok();
}

Status checkNumber(const char* name, const Rules& rules, double number) {
  if (rules.maximum && number > *rules.maximum) {
    return Error(format("The size of %s is %f which is greater than %f", name, number,
                        *rules.maximum));
  }
  if (rules.minimum && number < *rules.minimum) {
    return Error(format("The size of %s is %f which is less than %f", name, number,
                        *rules.minimum));
  }
  return Status::Ok();
}

// A set value that is not a list: basic values meet the value rules, records are walked.
Status checkValue(const char* name, const Rules& rules, const FieldView& view) {
  switch (view.kind) {
    case Kind::Text:
      return checkText(name, rules, view.text);
    case Kind::Number:
      return checkNumber(name, rules, view.number);
    case Kind::Record:
      return view.validate();
    case Kind::Unset:
    case Kind::Opaque:
    case Kind::List:
      return Status::Ok();
  }
  return Status::Ok();
}

}  // namespace

Status CheckField(const char* name, const Rules& rules, const FieldView& view) {
  if (view.kind == Kind::Unset) {
    if (rules.require) return Error(jsonKey(name) + " should be setted");
    return Status::Ok();
  }
  if (view.kind != Kind::List) return checkValue(name, rules, view);

  const auto size = static_cast<int64_t>(view.items.size());
  if (rules.maxItems && size > *rules.maxItems) {
    return Error(format("The length of %s is %" PRId64 " which is more than %" PRId64, name, size,
                        *rules.maxItems));
  }
  if (rules.minItems && size < *rules.minItems) {
    return Error(format("The length of %s is %" PRId64 " which is less than %" PRId64, name, size,
                        *rules.minItems));
  }
  for (const FieldView& item : view.items) {
    if (Status s = checkValue(name, rules, item); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace tg::client::validation
