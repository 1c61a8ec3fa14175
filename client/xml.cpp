#include "client/xml.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace tg::client {
namespace {

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// One open element while the document is read.
struct Frame {
  std::string name;
  Map entries;  // "-attribute" entries and child elements
  bool hasAttributes = false;
  bool hasChildren = false;
  std::string text;
};

struct State {
  XML_Parser parser = nullptr;
  std::vector<Frame> open;
  std::optional<Map> result;
  bool failed = false;
};

// The part after the first colon, when there is something on both sides of it.
std::string localName(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon + 2 > name.size()) {
    return std::string(name);
  }
  return std::string(name.substr(colon + 1));
}

// The trim set includes backspace to match other readers of these bodies, although an
// XML 1.0 document cannot carry that character.
constexpr std::string_view kTextSpace = " \t\r\n\b";

void fail(State& st) {
  st.failed = true;
  XML_StopParser(st.parser, XML_FALSE);
}

void addChild(Frame& parent, const std::string& name, Value value) {
  parent.hasChildren = true;
  auto [it, inserted] = parent.entries.try_emplace(name, std::move(value));
  if (inserted) return;
  // An element's own value is never a list, so a list here means an earlier repeat.
  if (auto* list = it->second.As<List>()) {
    list->push_back(std::move(value));
  } else {
    it->second = List{std::move(it->second), std::move(value)};
  }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& st = *static_cast<State*>(data);
  if (st.open.size() >= static_cast<size_t>(kMaxXmlDepth)) return fail(st);
  Frame f;
  f.name = localName(name);
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    f.hasAttributes = true;
    f.entries["-" + localName(attrs[i])] = std::string(attrs[i + 1]);
  }
  st.open.push_back(std::move(f));
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<State*>(data);
  if (!st.open.empty()) st.open.back().text.append(s, static_cast<size_t>(len));
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& st = *static_cast<State*>(data);
  // The library still reports the end of an empty element whose start made us stop.
  if (st.failed || st.open.empty()) return;
  Frame f = std::move(st.open.back());
  st.open.pop_back();
  std::string text(Trim(f.text, kTextSpace));
  Value value;
  if (!f.hasAttributes && !f.hasChildren) {
    value = std::move(text);
  } else {
    if (!text.empty()) f.entries["#text"] = std::move(text);
    value = std::move(f.entries);
  }
  if (st.open.empty()) {
    st.result = Map{{f.name, std::move(value)}};
    // Whatever follows the root element is not ours to judge.
    XML_StopParser(st.parser, XML_FALSE);
    return;
  }
  addChild(st.open.back(), f.name, std::move(value));
}

void XMLCALL onDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto& st = *static_cast<State*>(data);
  if (encoding == nullptr) return;
  if (!EqualsIgnoreCase(encoding, "utf-8")) fail(st);
}

// Error bodies never need entities: refusing their declarations shuts out expansion
// attacks whatever limits the library applies.
void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                 const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
  fail(*static_cast<State*>(data));
}

// An entity that was never declared would otherwise vanish from the text silently.
void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) {
  fail(*static_cast<State*>(data));
}

}  // namespace

std::optional<Map> XmlToMap(std::string_view text) {
  ParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) return std::nullopt;
  State st;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetXmlDeclHandler(parser.get(), onDeclaration);
  XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
  XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);

  constexpr size_t kChunk = size_t{1} << 20;
  size_t offset = 0;
  do {
    const size_t n = std::min(kChunk, text.size() - offset);
    const bool last = offset + n == text.size();
    const auto status = XML_Parse(parser.get(), text.data() + offset, static_cast<int>(n),
                                  last ? XML_TRUE : XML_FALSE);
    offset += n;
    if (status != XML_STATUS_OK || last) break;
  } while (true);

  if (st.failed) return std::nullopt;
  return std::move(st.result);
}

}  // namespace tg::client
