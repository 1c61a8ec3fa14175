// Reading an enumeration back from its name. Each enumeration keeps its one name table in a
// switch, so the compiler reports a value without a name; parsing walks that same switch.
//
//   enum class Action { Halt, Stop, Notify };        // Notify is the last value
//   std::string_view ActionName(Action a) { switch (a) { ... } }
//   std::optional<Action> a = EnumNamed<Action, Action::Notify>(ActionName, "stop");
#pragma once

#include <optional>
#include <string_view>

namespace tg {

template <class E, E Last>
std::optional<E> EnumNamed(std::string_view (*name)(E), std::string_view text) {
  for (int i = 0; i <= static_cast<int>(Last); ++i) {
    if (name(static_cast<E>(i)) == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace tg
