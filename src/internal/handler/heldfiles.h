// Artifact files and directories held open for a moment across requests.
// Internal to the handler unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/content.h"
#include "sys/fd.h"

namespace vornake::handler::detail {

// The artifact files of ended tasks downloaded lately, and their
// directories, held open for a moment: a burst of downloads of one file (a
// fleet of devices fetching an image) opens it once, and a burst over many
// files of one task opens each below the directory it already holds. Callers
// ask whether the task still exists first (a deleted task's id is never asked
// for again, ids are not reused); a deletion lets the task's files go
// (Release), so that their space is freed with them. What is held is served
// for `hold` at most: a file or directory that an operator replaced is served
// as it is now after that, and at once when a directory was removed
// outright. At most `capacity` files and directories are held; entries past
// their time go when a new one comes, and a new one takes the place of an
// arbitrary one when all are current. Safe for concurrent use.
class HeldFiles {
 public:
  // An artifact file as served: its content (none when there is no such
  // file) and its SHA-256 in hex from the task's checksum list, read when the
  // file was opened ("" when the list names none).
  struct File {
    std::shared_ptr<const net::FileContent> content;
    std::string sha256;
  };

  explicit HeldFiles(std::size_t capacity = 64,
                     std::chrono::steady_clock::duration hold = std::chrono::seconds(1))
      : capacity_(capacity), hold_(hold) {}

  // The regular file `rel` below the task's artifact directory (`stored`, as
  // openArtifactDir opens it), links followed only while they stay inside.
  File Open(std::int64_t id, const std::string& stored, std::string_view rel);
  // Lets everything held of the task go (it was deleted).
  void Release(std::int64_t id);

 private:
  struct Key {
    std::int64_t id;
    std::string rel;  // "" holds the directory
  };
  struct KeyView {
    std::int64_t id;
    std::string_view rel;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.id, k.rel}); }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.id == b.id && std::string_view(a.rel) == std::string_view(b.rel);
    }
  };
  struct Held {
    std::string stored;
    std::shared_ptr<const sys::Fd> dir;            // the directory's entry
    std::shared_ptr<const net::FileContent> file;  // a file's entry
    std::string sha256;                            // and its checksum
    std::chrono::steady_clock::time_point opened;
  };

  // The entry of (id, rel) opened from `stored` less than hold_ ago, if any.
  const Held* fresh(KeyView key, const std::string& stored, std::chrono::steady_clock::time_point now) const;
  void keep(KeyView key, Held held);
  void drop(KeyView key);
  std::shared_ptr<const sys::Fd> dir(std::int64_t id, const std::string& stored,
                                     std::chrono::steady_clock::time_point now);

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration hold_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Held, Hash, Equal> held_;
};

}  // namespace vornake::handler::detail
