// Validate: rule-based checks of request records. A record declares its rules once, as a
// static table of field descriptors named kValidation next to its definition:
//
//   struct Job {
//     OptString Name;
//     static const std::array<validation::FieldRule<Job>, 1> kValidation;
//   };
//   inline const std::array<validation::FieldRule<Job>, 1> Job::kValidation{
//       validation::Field<&Job::Name>("Name", {.require = true})};
//   Status s = Validate(job);   // "name should be setted" when Name is unset
//
// Fields are visited in table order; the first failing rule ends the walk. Lists and
// nested records are walked; maps, any-values and streams are not examined. A record
// without a table has no rules and passes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/value.h"

namespace tg::client {

namespace validation {

// The rules one field carries, tried in this order. Unset bounds are not checked.
struct Rules {
  bool require = false;
  const char* pattern = nullptr;  // the whole text must match; the empty text always holds
  std::optional<int64_t> maxLength;  // in Unicode code points
  std::optional<int64_t> minLength;
  std::optional<double> maximum;
  std::optional<double> minimum;
  std::optional<int64_t> maxItems;
  std::optional<int64_t> minItems;
};

// What the walk sees of one field's current value.
struct FieldView {
  enum class Kind { Unset, Text, Number, Opaque, List, Record };
  Kind kind = Kind::Unset;
  std::string text;                  // Text
  double number = 0;                 // Number
  std::vector<FieldView> items;      // List
  std::function<Status()> validate;  // Record: runs the nested record's own walk
};

template <class R>
struct FieldRule {
  const char* name;  // as declared, e.g. "Action"; its JSON key lower-cases the first letter
  FieldView (*view)(const R&);
  Rules rules;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class R>
concept HasRules = requires { R::kValidation; };

template <auto Member> struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
};

}  // namespace validation

// Runs every rule of the record's table; the first failure is returned as a plain error
// whose text is that rule's message.
template <class R>
Status Validate(const R& record);

namespace validation {

template <class T>
FieldView ViewOf(const T& value) {
  using Kind = FieldView::Kind;
  if constexpr (IsOptional<T>::value) {
    return value ? ViewOf(*value) : FieldView{};
  } else if constexpr (IsSharedPtr<T>::value || std::is_pointer_v<T>) {
    using Pointee = std::remove_cvref_t<decltype(*value)>;
    if (!value) return FieldView{};
    if constexpr (std::is_base_of_v<ByteStream, Pointee>) {
      return FieldView{.kind = Kind::Opaque};
    } else {
      return ViewOf(*value);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return FieldView{.kind = Kind::Text, .text = value};
  } else if constexpr (std::is_same_v<T, bool>) {
    return FieldView{.kind = Kind::Opaque};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return FieldView{.kind = Kind::Number, .number = static_cast<double>(value)};
  } else if constexpr (IsVector<T>::value) {
    FieldView list{.kind = Kind::List};
    list.items.reserve(value.size());
    for (const auto& element : value) list.items.push_back(ViewOf(element));
    return list;
  } else if constexpr (std::is_same_v<T, Value>) {
    return value.IsAbsent() ? FieldView{} : FieldView{.kind = Kind::Opaque};
  } else if constexpr (IsMap<T>::value) {
    return FieldView{.kind = Kind::Opaque};
  } else {
    static_assert(std::is_class_v<T>, "a field of a validated record has an unknown kind");
    return FieldView{.kind = Kind::Record, .validate = [&value] { return Validate(value); }};
  }
}

// A table entry for a data member: Field<&Params::Action>("Action", {.require = true}).
template <auto Member>
constexpr FieldRule<typename MemberOf<Member>::Record> Field(const char* name, Rules rules = {}) {
  using R = typename MemberOf<Member>::Record;
  return {name, [](const R& record) { return ViewOf(record.*Member); }, rules};
}

// Checks one field's current value against its rules.
Status CheckField(const char* name, const Rules& rules, const FieldView& view);

}  // namespace validation

template <class R>
Status Validate(const R& record) {
  if constexpr (validation::HasRules<R>) {
    for (const auto& field : R::kValidation) {
      if (Status s = validation::CheckField(field.name, field.rules, field.view(record)); !s.ok()) {
        return s;
      }
    }
  }
  (void)record;
  return Status::Ok();
}

}  // namespace tg::client
