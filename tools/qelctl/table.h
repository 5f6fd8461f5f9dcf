// A plain text table: a header row and rows of cells, columns padded to their widest cell and
// separated by two spaces. A value; not for sharing between threads.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qelctl {

class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }

  // A row; missing cells print empty, extra ones are dropped.
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // Writes the header and every row, one line each; an empty cell prints as "-". Line feeds and
  // tabs inside a cell print as spaces, so that each row stays one line.
  void Print(std::FILE* out) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace qelctl
