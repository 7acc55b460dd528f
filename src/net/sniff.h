// Content types: by a file's extension, or sniffed from a body's first bytes.
#pragma once

#include <string>
#include <string_view>

namespace net {

// The content type sniffed from the first bytes (at most 512 are looked at):
// HTML, XML, PDF, PostScript, text with byte-order marks, images, audio and
// video, fonts, archives, wasm; else "text/plain; charset=utf-8" when there
// are no binary bytes and "application/octet-stream" otherwise.
std::string DetectContentType(std::string_view data);

// Content type of a file extension such as ".html" (case-insensitive);
// "" when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace net
