#include "common/value.h"

namespace tg {

// Stand-in until the value module lands.
std::string PrintForm(const Value&) { return "<nil>"; }
std::string ToValidUtf8(std::string_view text) { return std::string(text); }
Result<int64_t> NumberText::ToInt64() const { return Error("not implemented"); }
Result<double> NumberText::ToFloat64() const { return Error("not implemented"); }

}  // namespace tg
