#include "config/json_read.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/json_wipe.h"
#include "config/record_fields.h"

namespace pellaquin {
namespace {

using Json = nlohmann::ordered_json;

// A number where text was wanted may be a pass phrase written without
// quotes, so the number itself is shown only where text was not wanted.
std::string kindOf(const Json& value, bool showNumber) {
  switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return showNumber ? "number " + value.dump() : "number";
    default: return value.type_name();
  }
}

Error typeError(const Json& value, const std::string& where, std::string_view wanted) {
  std::string message = "json: cannot unmarshal " + kindOf(value, wanted != "string");
  if (!where.empty()) message += " into field " + where;
  return Error(message + " of type " + std::string(wanted));
}

std::string child(const std::string& where, const char* key) {
  return where.empty() ? key : where + "." + key;
}

template <IsRecord Record>
Error decode(const Json& value, Record& out, const std::string& where, FieldView view);

Error decode(const Json& value, std::string& out, const std::string& where, FieldView) {
  if (!value.is_string()) return typeError(value, where, "string");
  out = value.get<std::string>();
  return {};
}

Error decode(const Json& value, bool& out, const std::string& where, FieldView) {
  if (!value.is_boolean()) return typeError(value, where, "bool");
  out = value.get<bool>();
  return {};
}

Error decode(const Json& value, std::int64_t& out, const std::string& where, FieldView) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  return typeError(value, where, "int64");
}

template <typename T>
Error decode(const Json& value, std::vector<T>& out, const std::string& where, FieldView view) {
  if (!value.is_array()) return typeError(value, where, "array");
  std::vector<T> items;
  items.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    // An element that is null stays at its zero value, as an absent one would.
    if (!element.is_null()) {
      if (Error err = decode(element, item, where, view)) return err;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <typename T>
Error decode(const Json& value, std::optional<std::vector<T>>& out, const std::string& where, FieldView view) {
  std::vector<T> items;
  if (Error err = decode(value, items, where, view)) return err;
  out = std::move(items);
  return {};
}

Error decode(const Json& value, NamedLists& out, const std::string& where, FieldView view) {
  if (!value.is_object()) return typeError(value, where, "object");
  NamedLists lists;
  for (const auto& [key, member] : value.items()) {
    std::vector<std::string> items;
    if (Error err = decode(member, items, child(where, key.c_str()), view)) return err;
    lists.Entries.emplace_back(key, std::move(items));
  }
  out = std::move(lists);
  return {};
}

// Never an error here: a value of the wrong type is kept for the check
// before start-up, which names the setting.
template <typename T>
Error decode(const Json& value, Setting<T>& out, const std::string& where, FieldView view) {
  T parsed{};
  if (decode(value, parsed, where, view)) {
    out = Setting<T>{std::nullopt, value.dump()};
  } else {
    out = Setting<T>{std::move(parsed), ""};
  }
  return {};
}

// Null leaves a scalar or record as it is and makes a list absent.
template <typename T>
Error decodeMember(const Json& value, T& out, const std::string& where, FieldView view) {
  if (value.is_null()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return {};
  }
  return decode(value, out, where, view);
}

// Applies one member to the field its key names, if any.
template <IsRecord Record>
Error decodeMember(const std::string& key, const Json& value, Record& out, const std::string& where, FieldView view) {
  const auto fields = Fields(static_cast<const Record*>(nullptr));
  Error err;
  const auto tryMatch = [&](auto matches) {
    return std::apply(
        [&](const auto&... f) {
          return ((f.In(view) && matches(f.key) ? (err = decodeMember(value, out.*(f.member), child(where, f.key), view), true)
                                  : false) ||
                  ...);
        },
        fields);
  };
  if (!tryMatch([&](std::string_view k) { return k == key; })) {
    tryMatch([&](std::string_view k) { return EqualFold(k, key); });
  }
  return err;
}

template <IsRecord Record>
Error decode(const Json& value, Record& out, const std::string& where, FieldView view) {
  if (!value.is_object()) return typeError(value, where, "object");
  for (const auto& [key, member] : value.items()) {
    if (Error err = decodeMember(key, member, out, where, view)) return err;
  }
  return {};
}

// What the parser said it expected, at the end of a syntax error's message.
constexpr std::string_view kExpectations[] = {
    "string literal", "':'", "'[', '{', or a literal", "']'", "'}'", "end of input",
};

// A syntax error quotes the text last read, which may be a piece of a pass
// phrase or a key: the line and column say where, and the quote goes, with
// all that follows it but the parser's expectation.
std::string withoutLastRead(std::string text) {
  const std::size_t quote = text.find("; last read: '");
  if (quote == std::string::npos) return text;
  std::string expectation;
  for (std::string_view expected : kExpectations) {
    const std::string suffix = "; expected " + std::string(expected);
    if (text.ends_with("'" + suffix)) expectation = suffix;
  }
  text.erase(quote);
  return text + expectation;
}

// A number too large for the parser is quoted too, without a position.
std::string withoutOverflowingNumber(std::string text) {
  const std::size_t quote = text.find(" parsing '");
  if (text.starts_with("number overflow") && quote != std::string::npos) text.erase(quote);
  return text;
}

// The library's messages start with a bracketed tag that means nothing to users.
std::string parseMessage(const nlohmann::json::exception& e) {
  std::string text = e.what();
  const std::size_t tag = text.find("] ");
  if (text.starts_with("[json.exception") && tag != std::string::npos) text.erase(0, tag + 2);
  return withoutOverflowingNumber(withoutLastRead(std::move(text)));
}

Error decodeText(std::string_view text, Config& out, FieldView view) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(parseMessage(e));
  }
  Error err = root.is_null() ? Error() : decode(root, out, "", view);
  WipeStrings(root);
  return err;
}

}  // namespace

Error DecodeJson(std::string_view text, Config& out, FieldView view) { return decodeText(text, out, view); }

}  // namespace pellaquin
