// Real files for the logging tests: a temporary directory, reading plain and
// gzip files, and waiting for the housekeeping thread.
#pragma once

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel.h"
#include "support/temp_dir.h"

namespace qeltest {

inline qel::LogConfig logConfig(std::string path, bool debug = false, std::uint8_t trace = 0,
                                std::int64_t split = 0, std::int64_t keep = 0) {
  qel::LogConfig c;
  c.Path = std::move(path);
  c.Debug = debug;
  c.Trace = trace;
  c.Split = split;
  c.Keep = keep;
  return c;
}

// A temporary directory whose files are named with "/".
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("qel_test") {}
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  const bool ok = n == 0;
  gzclose(f);
  if (!ok) throw std::runtime_error("corrupt gzip " + path);
  return out;
}

// File names in the directory, in byte order.
inline std::vector<std::string> listDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls until the condition holds; false when the deadline passes first.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once no rotated file in the directory waits for compression.
inline bool allCompressed(const std::filesystem::path& dir) {
  for (const auto& name : listDir(dir))
    if (name.starts_with("log.") && !name.ends_with(".gz")) return false;
  return true;
}

inline std::vector<std::string> gzNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : listDir(dir))
    if (name.ends_with(".gz")) out.push_back(name);
  return out;
}

// Everything the log directory holds, oldest first: the compressed rotated
// files in byte order of their names, then the active file.
inline std::string allLogText(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& name : gzNames(dir)) text += gunzip((dir / name).string());
  if (std::filesystem::exists(dir / "log")) text += readFile((dir / "log").string());
  return text;
}

}  // namespace qeltest

namespace qeltest {

// One item of a log file, as far as the tests look at it.
struct ParsedItem {
  std::string mesg;  // "|" for a message of several lines
  std::vector<std::string> lines;
  std::vector<std::string> frames;
  bool hasCallstack = false;
};

inline std::vector<ParsedItem> parseItems(const std::string& text) {
  std::vector<ParsedItem> items;
  std::istringstream in(text);
  bool inStack = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("- ")) {
      const auto colon = line.find(": ");
      items.push_back({colon == std::string::npos ? "" : line.substr(colon + 2), {}, {}, false});
      inStack = false;
    } else if (items.empty()) {
      throw std::runtime_error("text before the first item: " + line);
    } else if (line == "  callstack:") {
      items.back().hasCallstack = inStack = true;
    } else if (inStack && line.starts_with("  - ")) {
      items.back().frames.push_back(line.substr(4));
    } else if (line.starts_with("  ")) {
      items.back().lines.push_back(line.substr(2));
    } else {
      throw std::runtime_error("stray line: " + line);
    }
  }
  return items;
}

inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& item : parseItems(text)) out.push_back(item.mesg);
  return out;
}

}  // namespace qeltest
