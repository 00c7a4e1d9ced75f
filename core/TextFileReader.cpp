/*
 * Reads lines from either a file or a memory buffer through one byte source, Get, which Next loops
 * over until a line feed or the end of input.
 */
#include "core/TextFileReader.h"

TextFileReader::TextFileReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}

TextFileReader::TextFileReader(const char* text, size_t size) : text_(text ? text : ""), size_(text ? size : 0) {}

int TextFileReader::Get() {
  if (file_) return std::getc(file_);
  if (pos_ >= size_) return EOF;
  return static_cast<unsigned char>(text_[pos_++]);
}

TextFileReader::~TextFileReader() {
  if (file_) std::fclose(file_);
}

bool TextFileReader::Next(std::string& line, bool& lineFeed) {
  line.clear();
  lineFeed = false;
  if (!IsOpen()) return false;
  int c = Get();
  if (c == EOF) return false;
  // Room for the text of a line: MaxLine less its line feed.
  const size_t room = MaxLine - 1;
  bool lastWasCR = false;
  for (; c != EOF; c = Get()) {
    if (c == '\n') {
      lineFeed = true;
      break;
    }
    lastWasCR = c == '\r';
    // Bytes beyond room are still read but dropped, so an over-long line never spills into the
    // next call; a 300-character line keeps its first 254.
    if (line.size() < room) line.push_back(char(c));
  }
  if (lineFeed && lastWasCR && !line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
