/*
 * Aligns tab-separated text in two passes. TableWriter collects text in buf_, and flush hands all
 * of it to format, which splits it into lines and cells, has layout work out the widths, and then
 * pads. Widths depend on later lines, so nothing reaches the stream before flush, and text never
 * flushed is lost.
 */
#include "cli/table.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "cli/text.h"

namespace pelora::cli {

namespace {

constexpr size_t kPadding = 2;

struct Line {
  std::vector<std::string> cells;  // all but the last end in a tab
  bool newline = false;
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  Line cur;
  std::string cell;
  for (char c : text) {
    if (c == '\t') {
      cur.cells.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      cur.cells.push_back(std::move(cell));
      cell.clear();
      cur.newline = true;
      lines.push_back(std::move(cur));
      cur = Line();
    } else {
      cell += c;
    }
  }
  // A last line without a line break is kept, while text ending in one adds no empty line.
  if (!cell.empty() || !cur.cells.empty()) {
    cur.cells.push_back(std::move(cell));
    lines.push_back(std::move(cur));
  }
  return lines;
}

// Widths of column `col` for the lines [from, to), found block by block.
void layout(const std::vector<Line>& lines, size_t from, size_t to, size_t col,
            std::vector<std::vector<size_t>>& widths) {
  size_t i = from;
  while (i < to) {
    if (col + 1 >= lines[i].cells.size()) {
      ++i;
      continue;
    }
    size_t end = i;
    size_t width = 0;
    while (end < to && col + 1 < lines[end].cells.size()) {
      // "NAME" above "gpu-box" gives max(4 + 2, 7 + 2), so both cells become 9 wide.
      width = std::max(width, runeCount(lines[end].cells[col]) + kPadding);
      ++end;
    }
    for (size_t k = i; k < end; ++k) widths[k][col] = width;
    // The next column is measured only inside this block, so lines outside it cannot widen it.
    layout(lines, i, end, col + 1, widths);
    i = end;
  }
}

}  // namespace

std::string TableWriter::format(std::string_view text) {
  std::vector<Line> lines = splitLines(text);
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].assign(lines[i].cells.size(), 0);
  layout(lines, 0, lines.size(), 0, widths);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t c = 0; c < l.cells.size(); ++c) {
      if (c + 1 < l.cells.size()) {
        out += padRight(l.cells[c], widths[i][c]);
      } else {
        out += l.cells[c];
      }
    }
    if (l.newline) out += '\n';
  }
  return out;
}

TableWriter::TableWriter(std::ostream& out) : out_(&out) {}

TableWriter& TableWriter::row(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view c : cells) {
    // Tabs go between cells only, which leaves the last one unpadded.
    if (!first) buf_ += '\t';
    first = false;
    buf_ += serviceLine(c);
  }
  buf_ += '\n';
  return *this;
}

void TableWriter::flush() {
  if (buf_.empty()) return;
  *out_ << format(buf_);
  out_->flush();
  buf_.clear();
}

}  // namespace pelora::cli
