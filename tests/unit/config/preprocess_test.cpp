#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_file.h"
#include "config/json_read.h"

namespace pellaquin {
namespace {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "preprocess-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }

  // Writes the file (directories included) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  std::string Root() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string ok(std::string_view text, const std::string& path = "conf.json") {
  const auto out = PreprocessJson(text, path);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

std::string fails(std::string_view text, const std::string& path = "conf.json") {
  const auto out = PreprocessJson(text, path);
  EXPECT_FALSE(out) << *out;
  return out ? "" : out.error().Message();
}

TEST(PreprocessJson, CommentsAndBlankLines) {
  EXPECT_EQ(ok("# head\n{\n  // inner\n\n   \t\n  \"a\": # kept 1\n}\n"), "{  \"a\": # kept 1}");
  EXPECT_EQ(ok(""), "");
}

TEST(PreprocessJson, ContinuedValues) {
  // The column is just after the value's opening quote: 8 + 6 + 2 + 3 = 19.
  const std::string first = "        \"custom\": \"first part \\\n";
  EXPECT_EQ(ok("{\n" + first + std::string(19, ' ') + "second part\",\n\"b\": 2}"),
            "{        \"custom\": \"first partsecond part\",\"b\": 2}");
  // Text in front of the column is dropped unseen; two blanks before the marker keep one.
  EXPECT_EQ(ok("{\"k\": \"x  \\\n#%//[{:middle \\\n       end\"}"), "{\"k\": \"x middleend\"}");
  // Lines in a value that look like comments or includes are text; shorter lines give nothing.
  EXPECT_EQ(ok("{\"k\": \"a \\\n       # b \\\n       %c \\\n  x \\\n       \"}"), "{\"k\": \"a# b%c\"}");
  EXPECT_EQ(ok("\"k\": \"a \\\n\n1"), "\"k\": \"a1");
  // Without three quotes on its first line the column is just after the first quote, or past the end.
  EXPECT_EQ(ok("\"abc \\\nXdef"), "\"abcdef");
  EXPECT_EQ(ok("[1, \\\nXXXX2]"), "[1,2]");
  // A value still open at the end of the text simply ends.
  EXPECT_EQ(ok("[\"a \\"), "[\"a");
  // A first line whose text after the third quote ends with a backslash takes the first quote.
  EXPECT_EQ(ok("\"k\": \"v\\ \\\nXdone"), "\"k\": \"v\\done");
}

TEST(PreprocessJson, CarriageReturnLineEnds) {
  const std::string lf = "# c\n{\n  \"k\": \"a \\\n        b\",\n  \"n\": null\n}\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ok(crlf), ok(lf));
  EXPECT_EQ(ok(lf), "{  \"k\": \"ab\",  \"n\": null}");
}

TEST(PreprocessJson, DelimiterErrorsNameLineAndFile) {
  EXPECT_EQ(fails("{\n\"a\": 1\n\"b\": 2\n}", "dir/c.json"),
            "Invalid quotatine mark (\") in line 3 of file dir/c.json");
  EXPECT_EQ(fails("{\n  \"a\": [1,\n  ]\n}"), "Invalid right delimiter (}]) in line 3 of file conf.json");
  // Comment lines count.
  EXPECT_EQ(fails("# one\n# two\n{\"a\": [\n,"), "Invalid comma (,) in line 4 of file conf.json");
  // The last line of a continued value is not checked.
  EXPECT_EQ(ok("{\"a\": \"x \\\n       ,\"}"), "{\"a\": \"x,\"}");
}

TEST(CheckJsonError, Table) {
  const std::string left = "Invalid left delimiter ({[) in line 7 of file f";
  const std::string quote = "Invalid quotatine mark (\") in line 7 of file f";
  const std::string colon = "Invalid colon (:) in line 7 of file f";
  const std::string comma = "Invalid comma (,) in line 7 of file f";
  const std::string right = "Invalid right delimiter (}]) in line 7 of file f";
  struct Case {
    const char* gathered;
    const char* fragment;
    std::string error;
  };
  const Case cases[] = {
      {"anything", "  \t ", ""},
      {"1", "x", ""},
      {"", "{", ""},          {"\"a\":", "[", ""},      {"[1,", " {", ""},   {"[", "[", ""},
      {"{", "{", left},       {"\"a\"", "[", left},      {"1", "{", left},
      {"", "\"a\"", ""},      {"  {  ", "\"a\"", ""},    {"\"a\": ", "\"b\"", ""}, {"[", "\"", ""}, {"1,", "\"", ""},
      {"\"a\": 1", "\"b\"", quote}, {"}", "\"", quote}, {"]", "\"", quote},
      {"\"a\"", ":", ""},     {"", ":", colon},          {"1", ": 2", colon},
      {"", ",", ""},          {"1", ",", ""},            {"\"a\"", ",", ""},  {"]", ",", ""}, {"}", ",", ""},
      {"x: FALSE", ",", ""},  {"x: True\t", ",", ""},   {"x: nUll", ",", ""},
      {"true", ",", comma},   {"null", ",", comma},      {"[", ",", comma},  {"{", ",", comma}, {":", ",", comma},
      {"", "}", ""},          {"9", "]", ""},            {"\"", "}", ""},    {"[", "]", ""}, {"{", "}", ""},
      {"}", "]", ""},         {"]", "}", ""},            {"x: null", "}", ""}, {"x: TRUE", "]", ""},
      {"[1,", "]", right},    {"\"a\":", "}", right},    {"true", "}", right}, {"xnul", "]", right},
      // Unicode white space around either side is trimmed away.
      {"1,\xc2\xa0", "\xe3\x80\x80\"a\"", ""},
  };
  for (const Case& c : cases) {
    const Error err = checkJsonError(c.gathered, c.fragment, "f", 7);
    EXPECT_EQ(err ? err.Message() : "", c.error) << "gathered " << c.gathered << " fragment " << c.fragment;
  }
}

TEST(PreprocessJson, PlainIndentedJsonPassesThrough) {
  const std::string json = "{\n    \"user\": \"u\",\n    \"tunnels\": [\n        {\n            \"a\": [],\n"
                           "            \"b\": true\n        }\n    ],\n    \"group\": null\n}";
  std::string joined;
  for (char c : json) {
    if (c != '\n') joined += c;
  }
  EXPECT_EQ(ok(json), joined);
}

TEST(PreprocessJson, Includes) {
  TempDir dir;
  dir.Write("conf/parts/tunnels.json", "  # tunnels\n  \"tunnels\": null\n");
  dir.Write("conf/parts/user.json", "\"user\": \"u\",\n%tunnels.json\n");
  const std::string absolute = dir.Write("abs.json", "\"group\": \"g\"");
  dir.Write("conf/ blank.json", "\"x\": 1");
  const std::string main = dir.Write("conf/main.json", "{\n%parts/user.json///\n,\n%" + absolute + "\n}");
  // The spliced text is followed directly by the next line, and the "," is checked against it.
  EXPECT_EQ(ok("{\n%parts/user.json///\n,\n%" + absolute + "\n}", main),
            "{\"user\": \"u\",  \"tunnels\": null,\"group\": \"g\"}");
  EXPECT_EQ(ok("{\n% blank.json\n}", main), "{\"x\": 1}");

  // Through ReadConfigFile, as every mode reads its file.
  Config config;
  ASSERT_FALSE(ReadConfigFile(main, config));
  EXPECT_EQ(config.User, "u");
  EXPECT_EQ(config.Group, "g");
}

TEST(PreprocessJson, IncludeErrors) {
  TempDir dir;
  const std::string main = dir.Write("main.json", "");
  dir.Write("sub/bad.json", "{\n\n\"a\": 1 \"b\"\n[");
  dir.Write("sub/x.json", "");

  // A missing file gives the platform's "does not exist" error, which lets the search go on.
  const auto missing = PreprocessJson("{\n%nothing/here.json\n}", main);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().NotExist());
  EXPECT_NE(missing.error().Message().find(dir.Path("nothing/here.json")), std::string::npos);
  Config config;
  const Error viaRead = ReadConfigFile(dir.Write("wants.json", "%gone.json"), config);
  EXPECT_TRUE(viaRead.NotExist()) << viaRead.Message();

  // "%" alone, or with only slashes, names the directory of the current file.
  for (const char* line : {"%", "%///", "%sub/", "%sub//"}) {
    const std::string name = line[1] == 's' ? dir.Path("sub") : dir.Root();
    EXPECT_EQ(fails(line, main), name + " isn't a file") << line;
  }
  // Errors inside an included file name that file and its own line.
  EXPECT_EQ(fails("{\n%sub/bad.json\n}", main), "Invalid left delimiter ({[) in line 4 of file " + dir.Path("sub/bad.json"));
}

TEST(PreprocessJson, IncludeCyclesAndDepthAreBounded) {
  TempDir dir;
  const std::string self = dir.Write("self.json", "{\n%self.json\n}");
  const std::string loop = dir.Write("loop.json", "# x\n%alias.json");
  std::filesystem::create_symlink(loop, dir.Path("alias.json"));
  dir.Write("a.json", "\"a\": 1,\n%b.json");
  const std::string b = dir.Write("b.json", "\n\n%a.json");
  const std::string start = dir.Write("start.json", "{\n%a.json\n}");

  Config config;
  EXPECT_EQ(ReadConfigFile(self, config).Message(),
            "Include of " + self + " in line 2 of file " + self + " comes back to a file being included");
  // Another name for the same file is recognised too.
  EXPECT_EQ(fails("# x\n%alias.json", loop),
            "Include of " + dir.Path("alias.json") + " in line 2 of file " + loop + " comes back to a file being included");
  EXPECT_EQ(fails("{\n%a.json\n}", start),
            "Include of " + dir.Path("a.json") + " in line 3 of file " + b + " comes back to a file being included");

  // A chain of distinct files deeper than 32 stops too.
  for (int i = 0; i < 40; ++i) dir.Write("chain" + std::to_string(i) + ".json", "%chain" + std::to_string(i + 1) + ".json");
  dir.Write("chain40.json", "1");
  const std::string message = fails("%chain0.json", dir.Path("top.json"));
  EXPECT_NE(message.find("Includes nested deeper than 32 files in line 1 of file " + dir.Path("chain")), std::string::npos)
      << message;
  // The same file included twice in a row is no cycle.
  dir.Write("leaf.json", "1");
  EXPECT_EQ(ok("[\n%leaf.json\n,\n%leaf.json\n]", dir.Path("top.json")), "[1,1]");
}

// Megabytes of blanks ahead of the text once took quadratic time: the
// gathered text was trimmed anew for every line. This finishes at once now.
TEST(PreprocessJson, LongLeadingBlanksAreTrimmedOnce) {
  // A vertical tab keeps the blank line from being cut away as line-end blanks.
  std::string text = std::string(8 << 20, ' ') + "\v\n[";
  std::string tail;
  for (int i = 0; i < 100000; ++i) tail += "\n1,";
  text += tail + "\n1]";
  const std::string out = ok(text);
  EXPECT_EQ(out.size(), (8u << 20) + 1 + 1 + tail.size() / 3 * 2 + 2);
  EXPECT_TRUE(out.ends_with("1,1,1]")) << out.substr(out.size() - 10);
}

TEST(PreprocessJson, OnlyRegularFilesWithinTheLimitAreIncluded) {
  TempDir dir;
  const std::string main = dir.Write("main.json", "");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(fails("%fifo", main), dir.Path("fifo") + " isn't a file");
  EXPECT_EQ(fails("%/dev/zero", main), "/dev/zero isn't a file");

  // One file at the limit passes; one byte more does not.
  dir.Write("big.json", std::string(kMaxConfigText, '1'));
  EXPECT_EQ(ok("%big.json", main).size(), kMaxConfigText);
  dir.Write("bigger.json", std::string(kMaxConfigText + 1, '1'));
  const auto bigger = ReadConfigText(dir.Path("bigger.json"));
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().Message(), dir.Path("bigger.json") + " is larger than 16777216 bytes");
  EXPECT_EQ(fails("%bigger.json", main), bigger.error().Message());

  // Files within the limit still may not make more than it together.
  dir.Write("half.json", std::string(kMaxConfigText / 2, '1'));
  EXPECT_EQ(ok("%half.json\n%half.json", main).size(), kMaxConfigText);
  EXPECT_EQ(fails("[\n%half.json\n%half.json\n]", main),
            "Configuration text grows beyond 16777216 bytes in line 1 of file " + dir.Path("half.json"));
}

}  // namespace
}  // namespace pellaquin
