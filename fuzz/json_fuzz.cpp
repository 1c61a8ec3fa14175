// Fuzz target for the strict JSON reader. Built as a libFuzzer binary under clang
// (-DTG_LIBFUZZER=ON) and, otherwise, as a replay binary that runs the corpus under ctest.
//
// For every input it checks:
//   - the reader never crashes and fails only with one of its own error forms;
//   - a value it accepts writes as JSON that reads back to the same value, and the lenient
//     reader reads that text the same way;
//   - it agrees with nlohmann::json (run on the first value only, as this reader reads) on
//     accepting the input and on the value read, except where the two define different
//     behaviour on purpose:
//       * invalid UTF-8 inside a string: nlohmann rejects, this reader writes U+FFFD;
//       * a \u escape of a surrogate that does not pair: nlohmann rejects, this reader
//         writes U+FFFD;
//       * a leading byte order mark: nlohmann skips it, this reader reports it;
//       * a number beyond the range of a double: nlohmann rejects, this reader keeps its text;
//       * nesting deeper than 1000: this reader refuses it, nlohmann has no bound;
//       * -0 as an integer: nlohmann keeps only the number 0, so 0 and -0 compare equal.
//     nlohmann hands over integers as numbers (compared as their decimal text) and other
//     numbers with their literal text, so number text is compared exactly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/value.h"
#include "fuzz_support.h"

namespace {

using tg::List;
using tg::Map;
using tg::NumberText;
using tg::Value;
using tg::fuzz::Fail;

// Builds a Value from nlohmann's SAX events, with this reader's number and repeated-key rules.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(b); }
  bool number_integer(number_integer_t v) override { return put(NumberText{std::to_string(v)}); }
  bool number_unsigned(number_unsigned_t v) override {
    return put(NumberText{std::to_string(v)});
  }
  bool number_float(number_float_t, const string_t& s) override { return put(NumberText{s}); }
  bool string(string_t& s) override { return put(s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Map{}); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(List{}); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (List* l = top->As<List>()) return &l->emplace_back();
    Value& v = (*top->As<Map>())[key_];
    v = Value();
    return &v;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value container) {
    Value* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

// -0 and 0 cannot be told apart in nlohmann's integer events.
void normaliseNegativeZero(Value& v) {
  if (NumberText* n = v.As<NumberText>()) {
    if (n->text == "-0") n->text = "0";
  } else if (List* l = v.As<List>()) {
    for (Value& e : *l) normaliseNegativeZero(e);
  } else if (Map* m = v.As<Map>()) {
    for (auto& [k, e] : *m) normaliseNegativeZero(e);
  }
}

bool isErrorForm(const std::string& text) {
  return text == "EOF" || text == "unexpected EOF" || text.rfind("invalid character '", 0) == 0;
}

void crossCheck(std::string_view input, const tg::Result<Value>& ours) {
  if (input.substr(0, 3) == "\xEF\xBB\xBF") return;
  if (!ours.ok() && ours.error().Text().find("exceeded max depth") != std::string::npos) return;
  ValueBuilder theirs;
  bool accepted = nlohmann::json::sax_parse(input.begin(), input.end(), &theirs,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  if (!accepted && (theirs.error.find("UTF-8") != std::string::npos ||
                    theirs.error.find("surrogate") != std::string::npos ||
                    theirs.error.find("number overflow") != std::string::npos)) {
    return;
  }
  if (accepted != ours.ok()) {
    Fail(accepted ? "rejected (" + ours.error().Text() + ") what nlohmann accepts"
                  : "accepted what nlohmann rejects (" + theirs.error + ")");
  }
  if (!accepted) return;
  Value a = *ours;
  normaliseNegativeZero(a);
  normaliseNegativeZero(theirs.root);
  if (!(a == theirs.root)) {
    Fail("value differs from nlohmann's: " + tg::PrintForm(a) + " vs " +
         tg::PrintForm(theirs.root));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tg::fuzz::Begin("json_fuzz", 300, data, size);
  tg::Result<Value> ours = tg::ParseJson(input);
  if (!ours.ok()) {
    const std::string& text = ours.error().Text();
    if (!isErrorForm(text)) Fail("unknown error form: " + text);
    bool blank = input.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if ((text == "EOF") != blank) Fail("EOF reported for non-blank input or missed: " + text);
  } else {
    (void)tg::PrintForm(*ours);
    tg::Result<std::string> written = tg::WriteJson(*ours);
    if (!written.ok()) Fail("cannot write an accepted value: " + written.error().Text());
    tg::Result<Value> again = tg::ParseJson(*written);
    if (!again.ok()) Fail("cannot read back " + *written + ": " + again.error().Text());
    if (!(*again == *ours)) Fail("value changed on writing and reading back: " + *written);
    tg::Result<Value> lenient = tg::ParseJsonLenient(*written);
    if (!lenient.ok() || !(*lenient == *ours)) Fail("lenient reader differs on " + *written);
  }
  crossCheck(input, ours);
  return 0;
}
