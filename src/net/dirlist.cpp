/*
 * Builds a directory listing page in memory from the sorted entry names and sends it with a single
 * Write.
 */
#include "net/dirlist.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "net/url.h"
#include "sys/dir.h"
#include "sys/text.h"

namespace net {
void WriteDirList(ResponseWriter& w, int dirFd) {
  std::vector<std::string> names;
  if (sys::SortedNames(dirFd, names) != 0) {
    Error(w, "Error reading directory", 500);
    return;
  }
  for (auto& name : names) {
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link to a directory gets no slash, and an entry fstatat cannot
    // examine keeps its plain name.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) name += "/";
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    // A name like "a:b" would read as a scheme.
    if (href.find(':') != std::string::npos) href = "./" + href;
    // The escaped path is HTML-escaped again for the attribute, and the raw name is HTML-escaped
    // for the link text.
    page += "<a href=\"" + sys::HtmlEscape(href) + "\">" + sys::HtmlEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  w.Write(page);
}

}  // namespace net
