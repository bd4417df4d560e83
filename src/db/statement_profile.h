// The database statements of a profiled request: each one's text as the
// page bound it (a password never), its time, its rows, where it ran and on
// which connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/positions.h"

struct RequestContext;
struct Tuple;

// The text with every password it may carry written as "***": the values
// of `secrets`, the values of PWD= and PASSWORD= (connect strings), and the
// quoted literal behind PASSWORD or IDENTIFIED BY (statements that set one).
std::string withoutPasswords(std::string_view text, const std::vector<std::string_view> &secrets);

// The statement text with each marker "?" outside quotes replaced by its
// parameter as an SQL literal.
std::string boundStatementText(std::string_view statement, const Tuple *parameters);

// Notes a statement of the page database that began at `startNs` (its
// connection made already) and ran at `pos`; its index among the profile's
// statements.
std::size_t profileStatement(RequestContext &ctx, std::string_view text, std::uint64_t startNs, long long rows,
                             Position pos);
