#pragma once
#include <cstdio>
#include <string>

// Reads a text file line by line, as the description file is read: a line,
// line feed included, holds at most MaxLine characters; what an over-long
// line holds beyond that is discarded (it is not taken as a new line). A
// carriage return directly before the line feed is not part of the line.
//
// Threads: one reader belongs to one thread.
class TextFileReader {
 public:
  static constexpr size_t MaxLine = 255;

  explicit TextFileReader(const std::string& path);
  // Reads size bytes of text in memory (not copied: they must outlive the
  // reader) as a file holding them would be read.
  TextFileReader(const char* text, size_t size);
  ~TextFileReader();
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  bool IsOpen() const { return file_ != nullptr || text_ != nullptr; }
  // The next line without its line end; lineFeed tells whether the line
  // ended with a line feed (false for a last line without one). False at the
  // end of the file.
  bool Next(std::string& line, bool& lineFeed);

 private:
  // The next byte, or EOF.
  int Get();

  std::FILE* file_ = nullptr;
  const char* text_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};
