// The reader of JSON argument bodies. The input after its first byte is a
// body; fed to ArgsScanner in pieces whose sizes the first byte picks, it
// must get the verdict the body's real shape gives, as counted from
// rapidjson's own events: over the limits exactly when a valid document is,
// and complete where its container or string ends, however the bytes were
// cut. ReadArgsObject then reads whatever the scanner let through.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "zub/internal/jsonread.h"

namespace {

using zub::internal::ArgsScanner;

// The shape of a document as its parser sees it.
class Shape : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Shape> {
 public:
  bool Default() { return value(); }
  bool String(const char*, rapidjson::SizeType, bool) { return value(); }
  bool Key(const char*, rapidjson::SizeType, bool) {
    if (++counts_.back() > zub::internal::maxArgsMembers) over = true;
    return true;
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool over = false;

 private:
  bool value() {
    if (++values_ > zub::internal::maxArgsValues) over = true;
    if (!objects_.empty() && !objects_.back() && ++counts_.back() > zub::internal::maxArgsElements)
      over = true;
    return true;
  }
  bool open(bool object) {
    value();
    objects_.push_back(object);
    counts_.push_back(0);
    if (objects_.size() > zub::internal::maxArgsDepth) over = true;
    return true;
  }
  bool close() {
    objects_.pop_back();
    counts_.pop_back();
    return true;
  }

  std::vector<bool> objects_;
  std::vector<std::size_t> counts_;
  std::size_t values_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), len - 1);

  ArgsScanner scanner;
  ArgsScanner::Verdict verdict = ArgsScanner::Verdict::More;
  std::size_t end = 0;  // bytes fed when the verdict came
  for (std::size_t at = 0; at < body.size() && verdict == ArgsScanner::Verdict::More; at += piece) {
    const std::string_view part = body.substr(at, piece);
    for (std::size_t i = 0; i < part.size() && verdict == ArgsScanner::Verdict::More; ++i) {
      verdict = scanner.Feed(part.substr(i, 1));
      end = at + i + 1;
    }
  }
  if ((verdict == ArgsScanner::Verdict::OverLimit) != !scanner.Refusal().empty()) std::abort();

  rapidjson::MemoryStream in(body.data(), body.size());
  rapidjson::Reader reader;
  Shape shape;
  const bool valid = !reader.Parse<rapidjson::kParseStopWhenDoneFlag>(in, shape).IsError();
  if (valid) {
    if ((verdict == ArgsScanner::Verdict::OverLimit) != shape.over) std::abort();
    const char first = body[body.find_first_not_of(" \t\r\n")];
    const bool delimited = first == '{' || first == '[' || first == '"';
    if (!shape.over && delimited && (verdict != ArgsScanner::Verdict::Complete || end != in.Tell()))
      std::abort();
  }
  if (verdict != ArgsScanner::Verdict::OverLimit)
    zub::internal::ReadArgsObject(body.substr(0, end), [](std::string, std::vector<std::string>) {});
  return 0;
}
