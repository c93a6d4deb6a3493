// Forced into every C++ file of the fuzz build: clang before 17 deduces no template arguments
// for aggregates, so the visitor in events_alerter/cells.cpp gets its guide declared here.
#pragma once

namespace events_alerter {
namespace {
template <class... F>
struct overloaded;
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace
}  // namespace events_alerter
