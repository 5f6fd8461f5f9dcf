/*
 * Prints a Table as aligned text: one pass finds each column's widest cell as Cell renders it, and
 * a second pads every column but the last.
 */
#include "table.h"

#include <algorithm>

namespace qelctl {
namespace {

std::string Cell(const std::vector<std::string>& row, size_t i) {
  if (i >= row.size() || row[i].empty()) return "-";
  std::string c = row[i];
  std::replace_if(
      c.begin(), c.end(), [](char ch) { return ch == '\n' || ch == '\r' || ch == '\t'; }, ' ');
  return c;
}

}  // namespace

void Table::Print(std::FILE* out) const {
  // The header, always present from the constructor, fixes the column count, so extra cells in
  // later rows are never printed.
  const size_t cols = rows_.front().size();
  std::vector<size_t> width(cols, 0);
  for (const auto& row : rows_) {
    for (size_t i = 0; i < cols; ++i) width[i] = std::max(width[i], Cell(row, i).size());
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < cols; ++i) {
      std::string c = Cell(row, i);
      if (i + 1 < cols) c.resize(width[i] + 2, ' ');
      line += c;
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

}  // namespace qelctl
