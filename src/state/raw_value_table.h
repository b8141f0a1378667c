#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace velmoran::state {

// A fixed table from enumerators to their stored or shown texts. Lookups are
// exact (case-sensitive); an unknown text gives none.
template <typename E, std::size_t N>
using RawValueTable = std::array<std::pair<E, std::string_view>, N>;

template <typename E, std::size_t N>
std::string_view rawValueIn(const RawValueTable<E, N>& table, E value) {
  for (const auto& [candidate, raw] : table) {
    if (candidate == value) return raw;
  }
  return {};
}

template <typename E, std::size_t N>
std::optional<E> valueForRaw(const RawValueTable<E, N>& table, std::string_view text) {
  for (const auto& [value, raw] : table) {
    if (raw == text) return value;
  }
  return std::nullopt;
}

}  // namespace velmoran::state
