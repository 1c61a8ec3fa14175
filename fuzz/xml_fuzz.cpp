// Fuzz target for the XML error-body reader. The input is the document.
//
// For every input it checks:
//   - the reader never crashes and reads the same input the same way twice;
//   - an accepted document gives a map with exactly one key (the root element), whose
//     leaves are all strings, whose lists hold at least two elements, whose "#text" is
//     trimmed and not empty, and whose attribute keys start with "-";
//   - nothing after the root element is examined: appending bytes to an accepted
//     document does not change the map;
//   - the map written back as XML reads as the same map (a reader that drops, merges or
//     reorders what it saw fails here). Skipped when a name holds a colon, since the
//     prefix rule for such names is a matter of choice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/xml.h"
#include "common/value.h"
#include "fuzz_support.h"

namespace {

using tg::List;
using tg::Map;
using tg::Value;
using tg::fuzz::Fail;

bool isTrimmed(const std::string& s) {
  const std::string_view cut = " \t\r\n\b";
  return !s.empty() && cut.find(s.front()) == std::string_view::npos &&
         cut.find(s.back()) == std::string_view::npos;
}

// Checks the shape of one element's value; clears roundTrip when a name has a colon.
void checkShape(const Value& v, int depth, bool& roundTrip) {
  if (depth > tg::client::kMaxXmlDepth + 1) Fail("deeper than the depth cap");
  if (v.Is<std::string>()) return;
  const Map* m = v.As<Map>();
  if (m == nullptr) Fail("an element's value is neither a string nor a map: " + tg::PrintForm(v));
  if (m->empty()) Fail("an element became an empty map");
  for (const auto& [key, child] : *m) {
    if (key.empty()) Fail("an empty name");
    if (key.find(':') != std::string::npos) roundTrip = false;
    if (key == "#text") {
      const std::string* text = child.As<std::string>();
      if (text == nullptr || !isTrimmed(*text)) Fail("#text untrimmed or not a string");
    } else if (key[0] == '-') {
      if (!child.Is<std::string>()) Fail("attribute " + key + " is not a string");
    } else if (const List* list = child.As<List>()) {
      if (list->size() < 2) Fail("a list of fewer than two repeats under " + key);
      for (const Value& e : *list) checkShape(e, depth + 1, roundTrip);
    } else {
      checkShape(child, depth + 1, roundTrip);
    }
  }
}

std::string escape(std::string_view s, bool attribute) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // Written as references so that line-end and attribute normalisation keep them.
      case '\r': out += "&#13;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      default: out += c;
    }
  }
  return out;
}

void writeElement(const std::string& name, const Value& v, std::string& out) {
  if (const List* list = v.As<List>()) {
    for (const Value& e : *list) writeElement(name, e, out);
    return;
  }
  out += "<" + name;
  if (const std::string* text = v.As<std::string>()) {
    out += ">" + escape(*text, false) + "</" + name + ">";
    return;
  }
  const Map& m = *v.As<Map>();
  for (const auto& [key, child] : m) {
    if (key[0] == '-') out += " " + key.substr(1) + "=\"" + escape(*child.As<std::string>(), true) + "\"";
  }
  out += ">";
  if (auto it = m.find("#text"); it != m.end()) out += escape(*it->second.As<std::string>(), false);
  for (const auto& [key, child] : m) {
    if (key[0] != '-' && key != "#text") writeElement(key, child, out);
  }
  out += "</" + name + ">";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tg::fuzz::Begin("xml_fuzz", 300, data, size);
  const std::optional<Map> doc = tg::client::XmlToMap(input);
  const std::optional<Map> again = tg::client::XmlToMap(input);
  if (doc.has_value() != again.has_value() || (doc && !(*doc == *again))) {
    Fail("two readings of one document differ");
  }
  if (!doc) return 0;

  if (doc->size() != 1) Fail("not exactly one root: " + tg::PrintForm(*doc));
  const auto& [rootName, root] = *doc->begin();
  bool roundTrip = true;
  if (rootName.find(':') != std::string::npos) roundTrip = false;
  checkShape(root, 1, roundTrip);

  for (std::string_view suffix : {"<", "</x>", "\xff", "&undefined;", "<?xml version=\"1.0\"?>"}) {
    std::string longer(input);
    longer += suffix;
    const std::optional<Map> extended = tg::client::XmlToMap(longer);
    if (!extended || !(*extended == *doc)) {
      Fail("bytes after the root element changed the reading (suffix \"" + std::string(suffix) +
           "\")");
    }
  }

  if (roundTrip) {
    std::string written;
    writeElement(rootName, root, written);
    const std::optional<Map> reread = tg::client::XmlToMap(written);
    if (!reread) Fail("the map written back does not read: " + written);
    if (!(*reread == *doc)) {
      Fail("the map written back reads differently:\n  " + tg::PrintForm(*doc) + "\n  " +
           tg::PrintForm(*reread) + "\n  written: " + written);
    }
  }
  return 0;
}
