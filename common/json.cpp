#include "common/json.h"

namespace tg {

// Stand-in until the JSON module lands.
Result<Value> ParseJson(std::string_view) { return Error("not implemented"); }
Result<Value> ParseJsonLenient(std::string_view) { return Error("not implemented"); }
Result<std::string> WriteJson(const Value&) { return Error("not implemented"); }

}  // namespace tg
