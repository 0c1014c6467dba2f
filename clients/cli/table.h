// The column-aligning table writer. Text is written into it; a cell is text
// that ends in a tab. When flushed, each column is padded with blanks to its
// widest cell (counted in characters, so "—" is one) plus two blanks; the
// text after a line's last tab is written unchanged. A column's width is
// shared by a run of consecutive lines that have that column, so a line
// without tabs separates two tables.
//
//   TableWriter t(std::cout);
//   t << "NAME\tSTATUS\n";
//   t.row({name, status});
//   t.flush();
//
// A row's cells are text from the service: row() writes each as one line
// (serviceLine), so a tab or a line break in a name cannot add a cell or a
// row, and no escape sequence gets through, to a terminal or a pipe.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>

namespace pelora::cli {

class TableWriter {
 public:
  explicit TableWriter(std::ostream& out);
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  TableWriter& operator<<(std::string_view text) {
    buf_ += text;
    return *this;
  }
  TableWriter& operator<<(long long n) {
    buf_ += std::to_string(n);
    return *this;
  }
  // One line of cells, each made safe as above.
  TableWriter& row(std::initializer_list<std::string_view> cells);
  // Writes the formatted table and empties the buffer.
  void flush();

  // The formatted form of text.
  static std::string format(std::string_view text);

 private:
  std::ostream* out_;
  std::string buf_;
};

}  // namespace pelora::cli
