/*
 * Turns a configuration file's bytes into lines, and a line into ';'-separated fields. A field
 * that starts with a double quote may hold ';', with a doubled quote standing for one quote.
 * ParseUpdateEntry needs exactly five fields, and FormatUpdateEntry joins the five back without
 * quoting.
 */
#include "update/UpdateConfig.h"

#include <algorithm>

#include "platform/Text.h"

std::vector<std::string> LoadTextLines(const std::string& fileBytes) {
  std::string text = plat::Utf16ToUtf8(plat::DecodeTextFile(fileBytes));
  // Cuts at the first NUL; when there is none, find gives npos and min keeps the whole text.
  text.resize(std::min(text.size(), text.find('\0')));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    // CR LF, LF or a lone CR each end one line, and a final end adds no empty line: "a\r\n\r\nb"
    // gives "a", "", "b".
    const size_t end = std::min(text.size(), text.find_first_of("\r\n", pos));
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

namespace {

// A quoted field starting at line[pos] == '"'. Leaves pos after the closing
// quote, or at the end when the quote is never closed.
std::string ReadQuoted(const std::string& line, size_t& pos) {
  std::string field;
  size_t i = pos + 1;
  for (;;) {
    const size_t quote = line.find('"', i);
    if (quote == std::string::npos) {
      // Unclosed: the rest without its last character.
      field.append(line, i, std::string::npos);
      // An unclosed field drops its last character: "abc with its opening quote gives ab.
      if (!field.empty()) field.pop_back();
      pos = line.size();
      return field;
    }
    field.append(line, i, quote - i);
    // A doubled quote inside adds one quote and reading goes on: "a""b" gives a"b.
    if (quote + 1 < line.size() && line[quote + 1] == '"') {
      field += '"';
      i = quote + 2;
      continue;
    }
    pos = quote + 1;
    return field;
  }
}

}  // namespace

std::vector<std::string> SplitConfigLine(const std::string& rawLine) {
  const std::string line = rawLine.substr(0, rawLine.find('\0'));
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == '"') {
      fields.push_back(ReadQuoted(line, pos));
    } else {
      const size_t end = std::min(line.size(), line.find(';', pos));
      fields.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    if (pos < line.size() && line[pos] == ';') {
      ++pos;
      // A trailing ';' adds an empty last field: "a;b;" gives a, b and "". A leading ';' yields an
      // empty first field, and an empty line yields no fields.
      if (pos == line.size()) fields.emplace_back();
    }
  }
  return fields;
}

bool ParseUpdateEntry(const std::string& line, TUpdateEntry& entry) {
  std::vector<std::string> fields = SplitConfigLine(line);
  // Fields in order: required database version, relative path, file version, MD5 and URL, as
  // FormatUpdateEntry writes them.
  if (fields.size() != 5) return false;
  entry = {std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
           std::move(fields[4])};
  return true;
}

std::string FormatUpdateEntry(const TUpdateEntry& entry) {
  return entry.RequiredDbVersion + ";" + entry.RelativePath + ";" + entry.FileVersion + ";" + entry.Md5 + ";" +
         entry.Url;
}
