// Media types of Content-Type and Content-Disposition values, with their
// parameters.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The media type of a Content-Type value: the part before ';', trimmed and
// lower-cased; parameters go to *params (names lower-cased; name*= values
// decoded when they are UTF-8 or US-ASCII). nullopt when the value is
// malformed.
std::optional<std::string> ParseMediaType(std::string_view v,
                                          std::map<std::string, std::string, std::less<>>* params = nullptr);

}  // namespace net
