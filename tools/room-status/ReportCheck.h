#pragma once

// The service's door for reports: a POST body becomes a TReport only when
// every field has its type, its size and its set of values. Reports are not
// authenticated; these checks keep a hostile one to a bounded row of text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Report.h"

inline constexpr std::size_t MaxReportBytes = 16 * 1024;

// The report, or nothing with why in err (one line, for the sender).
std::optional<TReport> ReadReport(std::string_view body, std::string& err);
