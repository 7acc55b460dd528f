// Directory listings through an owned DIR*, closed on every way out.
#pragma once

#include <string>
#include <vector>

namespace sys {

// One entry of a directory: its name and its type as the directory records
// it (DT_DIR, DT_REG, ...; DT_UNKNOWN where the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type;
};

// The entries of a directory except "." and "..", in the order read: 0, or
// the errno of what failed (opening or reading; nothing is returned then).
int ListDir(const std::string& path, std::vector<DirEntry>& entries);

// The same for the directory open as dirFd, which stays open and unmoved (the
// listing reads through a close-on-exec descriptor of its own).
int ListDir(int dirFd, std::vector<DirEntry>& entries);

// The names alone of ListDir(dirFd), sorted by byte.
int SortedNames(int dirFd, std::vector<std::string>& names);

// The ids of the processes alive now, as /proc names them (its numeric
// entries); 0, or the errno of what failed.
int ProcessIds(std::vector<std::string>& pids);

}  // namespace sys
