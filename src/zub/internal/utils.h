// Text helpers of the framework: argument-name normalisation, UTF-8 checks,
// Base64, and the lenient number conversion of decoded JSON values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dyn/value.h"
#include "sys/utf8.h"

namespace zub::internal {

// Key normalises an argument or parameter name: surrounding Unicode white
// space removed, then every code point lower-cased (simple case mapping).
// It is the parameter declarations' own normalisation, so an argument reaches
// a parameter exactly when their keys are equal.
std::string Key(std::string_view name);

// A message template that formats to exactly `text` ("%" doubled), for texts
// that are not templates (error texts, messages formatted already).
std::string Literal(std::string_view text);

using sys::ValidUTF8;

// Writes "<prefix> <text>" as one line on standard error: the framework's own
// diagnostics, which must reach an operator even when logging is not set up.
void ReportLine(std::string_view prefix, std::string_view text);

// Standard Base64 with "=" padding.
std::string Base64(std::string_view bytes);

// Num converts any integer or floating-point value to an integer, cutting a
// fraction toward zero. Other values give the error
// "Num: cannot cast '<type>' into 'int'"; the result is then 0.
std::int64_t Num(const dyn::Value& v, dyn::Error* err);

}  // namespace zub::internal
