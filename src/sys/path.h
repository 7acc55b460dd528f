// Lexical path cleaning: no file-system access.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// The shortest lexically equivalent path: repeated "/" folded, "." elements
// dropped, ".." removing the element before it (at the root it is dropped,
// in a relative path a leading ".." stays), no trailing "/"; "" gives ".".
// "a/../.." -> "..", "/../x" -> "/x", "a//b/./c/" -> "a/b/c".
std::string CleanPath(std::string_view path);

}  // namespace sys
