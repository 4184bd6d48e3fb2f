#include "config/json_write.h"

#include <nlohmann/json.hpp>

#include "config/json_wipe.h"
#include "config/record_fields.h"
#include "platform/password.h"

namespace pellaquin {
namespace {

using Json = nlohmann::ordered_json;

template <IsRecord Record>
Json toJson(const Record& record, FieldView view);

Json toJson(const std::string& value, FieldView) { return value; }
Json toJson(std::int64_t value, FieldView) { return value; }
Json toJson(bool value, FieldView) { return value; }

template <typename T>
Json toJson(const std::vector<T>& list, FieldView view) {
  Json array = Json::array();
  for (const T& item : list) array.push_back(toJson(item, view));
  return array;
}

Json toJson(const NamedLists& lists, FieldView view) {
  Json object = Json::object();
  for (const auto& [key, items] : lists.Entries) object[key] = toJson(items, view);
  return object;
}

template <typename T>
Json toJson(const std::optional<std::vector<T>>& list, FieldView view) {
  return list ? toJson(*list, view) : Json(nullptr);
}

template <typename T>
Json toJson(const Setting<T>& setting, FieldView view) {
  return setting.Value ? toJson(*setting.Value, view) : Json::parse(setting.Invalid);
}

// Settings added beyond the original keys appear only when the file sets them.
template <typename T>
bool isWritten(const T&) {
  return true;
}
template <typename T>
bool isWritten(const Setting<T>& setting) {
  return setting.IsSet();
}

template <IsRecord Record>
Json toJson(const Record& record, FieldView view) {
  Json object = Json::object();
  std::apply(
      [&](const auto&... f) {
        ((f.In(view) && isWritten(record.*(f.member)) ? void(object[f.key] = toJson(record.*(f.member), view))
                                                        : void()),
         ...);
      },
      Fields(static_cast<const Record*>(nullptr)));
  return object;
}

// Escapes that the library leaves out. Keys hold none of these characters,
// so replacing them anywhere in the text only touches string values.
std::string escapeHtmlAndSeparators(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The document and the library's text hold copies of key texts and pass
// phrases: only the returned text may keep them.
Result<std::string> EncodeJson(const Config& config, int indent, FieldView view) {
  Json document = toJson(config, view);
  std::string dumped;
  ScopedClear clearDumped(dumped);
  Error err;
  try {
    // Invalid UTF-8 in a value becomes U+FFFD instead of failing the whole text.
    dumped = document.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    err = Error(e.what());
  }
  WipeStrings(document);
  if (err) return Fail(err);
  return escapeHtmlAndSeparators(dumped);
}

bool EncodesAsIs(const std::string& text) {
  try {
    Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace pellaquin
