#include "config/preprocess.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"

namespace pellaquin {
namespace {

// Includes never nest deeper than this, even through distinct files.
constexpr int kMaxIncludeDepth = 32;

// A file being included, by identity, so that other spellings of its name
// and links to it are recognised too.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// The text one file makes, as it grows. The delimiter check looks at it
// without its leading white space; where that ends is kept as the text
// grows, because finding it anew for every line would take quadratic time
// behind a long run of blanks.
class Gathered {
 public:
  void Append(std::string_view piece) {
    text_ += piece;
    start_ = text_.size() - TrimLeftSpace(std::string_view(text_).substr(start_)).size();
  }
  // The text from its first byte that is not white space.
  std::string_view Significant() const { return std::string_view(text_).substr(start_); }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t start_ = 0;
};

enum class Check { Delimiter, None };

struct Preprocessor {
  std::vector<FileId> including;  // the files whose include lines are being followed
  std::size_t produced = 0;       // bytes of the output so far, over every file
  std::vector<std::string>* includedFiles = nullptr;  // where to note each file included, when asked

  Result<std::string> run(std::string_view text, const std::string& path);
  Result<std::string> include(std::string_view trimmed, const std::string& path, int line);
  Error add(Gathered& gathered, std::string_view fragment, Check check, const std::string& path, int line);
};

std::string_view trimRight(std::string_view text, std::string_view chars) {
  const std::size_t end = text.find_last_not_of(chars);
  return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// Where the continuing lines of a value take up their text: just after the
// third double quote of the value's first line (its opening quote, for a
// line of key, colon and opening quote), else just after the first.
std::size_t continuationColumn(std::string_view kept) {
  const std::size_t first = kept.find('"');
  if (first == std::string_view::npos) return kept.size() + 1;
  const std::size_t second = kept.find('"', first + 1);
  const std::size_t third = second == std::string_view::npos ? second : kept.find('"', second + 1);
  if (third != std::string_view::npos && !kept.ends_with('\\')) return third + 1;
  return first + 1;
}

// A continuing line's text: what stands from the column on, nothing when
// the line is shorter.
std::string_view fromColumn(std::string_view kept, std::size_t column) {
  return kept.substr(std::min(column, kept.size()));
}

bool endsInLiteralName(std::string_view g) {
  if (g.size() <= 4) return false;
  const std::string last = AsciiLower(g.substr(g.size() - 5));
  const std::string_view tail(last);
  return tail.ends_with("false") || tail.ends_with("true") || tail.ends_with("null");
}

Result<std::string> Preprocessor::include(std::string_view trimmed, const std::string& path, int line) {
  std::string_view name = trimRight(trimmed.substr(1), "/");
  const std::string file = name.starts_with('/') ? std::string(name) : path::Join(path::Dir(path), name);
  const auto st = StatFile(file);
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(NotAFileError(file));
  if (std::ranges::find(including, FileId{st->st_dev, st->st_ino}) != including.end()) {
    return Fail(Error(Format("Include of %s in line %d of file %s comes back to a file being included",
                             {file, line, path})));
  }
  if (including.size() >= kMaxIncludeDepth) {
    return Fail(Error(Format("Includes nested deeper than %d files in line %d of file %s",
                             {kMaxIncludeDepth, line, path})));
  }
  if (includedFiles) includedFiles->push_back(file);
  const auto text = ReadConfigText(file);
  if (!text) return Fail(text.error());
  including.push_back({st->st_dev, st->st_ino});
  auto result = run(*text, file);
  including.pop_back();
  return result;
}

// Every line's fragment comes through here, so the output of all files
// together stays within the limit, however often a file is included.
Error Preprocessor::add(Gathered& gathered, std::string_view fragment, Check check, const std::string& path, int line) {
  if (check == Check::Delimiter) {
    if (Error err = checkJsonError(gathered.Significant(), fragment, path, line)) return err;
  }
  produced += fragment.size();
  if (produced > kMaxConfigText) {
    return Error(Format("Configuration text grows beyond %d bytes in line %d of file %s", {kMaxConfigText, line, path}));
  }
  gathered.Append(fragment);
  return {};
}

Result<std::string> Preprocessor::run(std::string_view text, const std::string& path) {
  Gathered gathered;
  std::optional<std::size_t> column;  // set while a continued value is open
  int number = 1;
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;

    const std::string_view trimmed = TrimSpace(raw);
    std::string_view kept = trimRight(raw, "\n \r\t");
    if (!column && (trimmed.starts_with('#') || trimmed.starts_with("//"))) continue;
    if (!column && trimmed.starts_with('%')) {
      auto included = include(trimmed, path, number);
      if (!included) return included;
      gathered.Append(*included);
      continue;
    }
    if (trimmed.size() >= 2 && trimmed.ends_with(" \\")) {
      if (kept.ends_with(" \\")) kept.remove_suffix(2);
      std::string_view fragment = kept;
      if (column) {
        fragment = fromColumn(kept, *column);
      } else {
        column = continuationColumn(kept);
      }
      if (Error err = add(gathered, fragment, Check::Delimiter, path, number)) return Fail(err);
      continue;
    }
    if (column) {
      const std::string_view last = fromColumn(kept, *column);
      column.reset();
      if (Error err = add(gathered, last, Check::None, path, number)) return Fail(err);
      continue;
    }
    if (Error err = add(gathered, kept, Check::Delimiter, path, number)) return Fail(err);
  }
  return gathered.Take();
}

}  // namespace

Error checkJsonError(std::string_view gathered, std::string_view fragment, const std::string& path, int line) {
  fragment = TrimSpace(fragment);
  if (fragment.empty()) return {};
  const std::string_view g = TrimSpace(gathered);
  const char c = g.empty() ? '\0' : g.back();
  const auto lastIn = [&](std::string_view set) { return !g.empty() && set.find(c) != std::string_view::npos; };
  switch (fragment.front()) {
    case '{':
    case '[':
      if (g.empty() || lastIn(",:[")) return {};
      return Error(Format("Invalid left delimiter ({[) in line %d of file %s", {line, path}));
    case '"':
      if (g.empty() || lastIn(",:[{")) return {};
      return Error(Format("Invalid quotatine mark (\") in line %d of file %s", {line, path}));
    case ':':
      if (lastIn("\"")) return {};
      return Error(Format("Invalid colon (:) in line %d of file %s", {line, path}));
    case ',':
      if (g.empty() || lastIn("0123456789\"]}") || endsInLiteralName(g)) return {};
      return Error(Format("Invalid comma (,) in line %d of file %s", {line, path}));
    case '}':
    case ']':
      if (g.empty() || lastIn("0123456789\"[]{}") || endsInLiteralName(g)) return {};
      return Error(Format("Invalid right delimiter (}]) in line %d of file %s", {line, path}));
    default:
      return {};
  }
}

Result<std::string> ReadConfigText(const std::string& path) { return ReadRegularFile(path, kMaxConfigText); }

Result<std::string> PreprocessJson(std::string_view text, const std::string& path,
                                   std::vector<std::string>* includedFiles) {
  Preprocessor preprocessor;
  preprocessor.includedFiles = includedFiles;
  // The outermost file counts as being included when it can be identified,
  // so that an include line naming it is caught at once.
  if (const auto st = StatFile(path)) preprocessor.including.push_back({st->st_dev, st->st_ino});
  return preprocessor.run(text, path);
}

}  // namespace pellaquin
