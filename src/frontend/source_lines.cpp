// source_lines.cpp - the kept source lines and the context line of a
// report.
//
// The lines of a file are kept in order of their numbers (a reader reads
// them one after the other); the record of the file read last is found
// first.  A line is shown on the terminal so that it cannot act on it: a
// control character or a byte that does not belong to a well-formed UTF-8
// sequence (or encodes a C1 control) is shown as '?', each taking one
// column like every other character.
#include "frontend/source_lines.h"

#include <cstring>
#include <vector>

bool g_keep_source_lines = false;

namespace {

struct FileLines {
  const char* name;                // registered file name (compared by address)
  std::vector<std::string> lines;  // lines[n - 1] is line n
};

std::vector<FileLines>& files() {
  // Never destroyed: a report may come from an exit callback at the end.
  static auto* all = new std::vector<FileLines>();
  return *all;
}

FileLines* find_file(const char* name) {
  for (FileLines& f : files())
    if (f.name == name) return &f;
  return nullptr;
}

// The length of the well-formed UTF-8 sequence at `s` (of `left` bytes)
// that is no C1 control, or 0.
size_t utf8_length(const unsigned char* s, size_t left) {
  unsigned char c = s[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    if (c == 0xC2) lo = 0xA0;  // U+0080 to U+009F are C1 controls
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (left < n || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return n;
}

}  // namespace

void keep_source_lines() { g_keep_source_lines = true; }

void note_source_line(const char* file_name, unsigned line, const char* text) {
  if (!file_name || line == 0) return;
  static FileLines* last = nullptr;
  if (!last || last->name != file_name) {
    last = find_file(file_name);
    if (!last) {
      files().push_back(FileLines{file_name, {}});
      last = &files().back();
    }
  }
  if (last->lines.size() < line) last->lines.resize(line);
  last->lines[line - 1] = text;
}

const char* source_line(const char* file_name, unsigned line) {
  FileLines* f = file_name ? find_file(file_name) : nullptr;
  if (!f || line == 0 || line > f->lines.size()) return nullptr;
  const std::string& text = f->lines[line - 1];
  return text.empty() ? nullptr : text.c_str();
}

std::string source_context(const char* file_name, unsigned line, unsigned column) {
  const char* text = source_line(file_name, line);
  if (!text) return std::string();
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  std::string shown;
  size_t width = 0;        // columns shown so far
  size_t caret = SIZE_MAX;  // the column of the caret, when on the line
  for (size_t i = 0; i < len;) {
    if (column > 0 && i == column - 1) caret = width;
    unsigned char c = s[i];
    if (c == '\t') {
      size_t to = (width / 8 + 1) * 8;
      shown.append(to - width, ' ');
      width = to;
      i++;
    } else if (c >= 0x20 && c < 0x7F) {
      shown += (char)c;
      width++;
      i++;
    } else if (size_t n = c >= 0x80 ? utf8_length(s + i, len - i) : 0) {
      shown.append(text + i, n);
      width++;
      i += n;
    } else {
      shown += '?';
      width++;
      i++;
    }
  }
  std::string out = shown + "\n";
  if (caret != SIZE_MAX) out += std::string(caret, ' ') + "^\n";
  return out;
}
