/*
 * Parses INI text into an ordered list of sections, each holding its key/value entries in file
 * order, and answers lookups from that list. FromBytes decodes the bytes to UTF-16 and splits
 * lines at CR or LF. It stores section and key names trimmed and ASCII upper-cased, and values
 * trimmed, unquoted and cut to length, all as UTF-8. Load only reads a file into bytes for
 * FromBytes. Every read goes through Find, which folds the requested names the same way before
 * comparing; ReadInteger and ReadBool then parse the found text.
 */
#include "platform/IniFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/Text.h"

namespace plat {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Only space and tab count as blanks; an all-blank line meets begin == end and gives an empty
// result.
std::u16string Trim(const std::u16string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Values keep their case and are returned as stored; names are compared
// through this folded form.
std::u16string FoldCase(std::u16string text) {
  for (char16_t& c : text) {
    // Only ASCII a to z change, so a non-ASCII letter stays as it is and matches only itself.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

std::u16string StripQuotes(const std::u16string& value) {
  // At least two units are needed so a lone quote stays; "\"a'" keeps both because the ends
  // differ, and "\"\"x\"\"" loses only the outer pair.
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Cuts to the 2047 units a 2048-unit buffer holds, without splitting a pair.
std::u16string Truncate(std::u16string value) {
  constexpr size_t kMaxUnits = 2047;
  if (value.size() <= kMaxUnits) return value;
  size_t cut = kMaxUnits;
  // A high surrogate as the last kept unit would lose its low half, so the pair is dropped whole
  // and 2046 units remain.
  if (value[cut - 1] >= 0xD800 && value[cut - 1] <= 0xDBFF) --cut;
  value.resize(cut);
  return value;
}

bool ParseDecimal(const std::string& text, int32_t& out) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // A bare sign or empty text is no number.
  if (pos == text.size()) return false;
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return false;
    value = value * 10 + (text[pos] - '0');
    // Stops at 2^31, the magnitude of INT32_MIN, so long digit strings cannot overflow the 64-bit
    // sum; 2147483648 passes here for the negative case and is rejected below when positive.
    if (value > int64_t{1} << 31) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool ParseHex(const std::string& digits, int32_t& out) {
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    // Leading zeros add nothing, so "000000010" stays 16; a 33rd bit returns false.
    if (value > 0xFFFFFFFFu) return false;
  }
  // The 32 bits are taken as signed, so FFFFFFFF gives -1 and 80000000 gives INT32_MIN.
  out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

}  // namespace

TIniFile TIniFile::Load(const std::string& utf8Path) {
  std::ifstream in(std::filesystem::u8path(utf8Path), std::ios::binary);
  // A file that cannot be opened, or fails while read, gives a default object whose FLoaded is
  // false.
  if (!in) return TIniFile();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return TIniFile();
  return FromBytes(bytes);
}

TIniFile TIniFile::FromBytes(const std::string& fileBytes) {
  TIniFile ini;
  // Set before parsing, so any content, even empty bytes, counts as loaded.
  ini.FLoaded = true;
  const std::u16string text = DecodeTextFile(fileBytes);
  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // CR and LF each end a line; a CRLF pair yields an empty line between them, skipped below.
    size_t end = text.find_first_of(u"\r\n", pos);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    // Trim ran first, so a ';' after leading blanks still marks a comment.
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      const size_t close = line.find(u']');
      if (close != std::u16string::npos) {
        // Each heading appends a new section even when its name repeats; text after the ']' is
        // dropped.
        ini.FSections.push_back(TSection{Utf16ToUtf8(FoldCase(Trim(line.substr(1, close - 1)))), {}});
        inSection = true;
        continue;
      }
      // A '[' without ']' is no section heading; it may still be a key line.
    }
    const size_t equals = line.find(u'=');
    // Lines before any heading are dropped, since FSections.back() would have no section to append
    // to.
    if (equals == std::u16string::npos || !inSection) continue;
    // Trim, then strip quotes, then truncate: blanks inside quotes survive and the quotes do not
    // count toward the 2047 units.
    const std::u16string value = Truncate(StripQuotes(Trim(line.substr(equals + 1))));
    // The key is the text before the first '=', so "a=b=c" stores key A with value "b=c".
    ini.FSections.back().FEntries.push_back(
        TEntry{Utf16ToUtf8(FoldCase(Trim(line.substr(0, equals)))), Utf16ToUtf8(value)});
  }
  return ini;
}

std::vector<std::string> TIniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const TSection& s : FSections)
    if (std::find(names.begin(), names.end(), s.FName) == names.end()) names.push_back(s.FName);
  return names;
}

const std::string* TIniFile::Find(const std::string& section, const std::string& key) const {
  // Folded exactly as the parser folded stored names, so " Server\t" finds "SERVER".
  const std::string sectionName = Utf16ToUtf8(FoldCase(Trim(Utf8ToUtf16(section))));
  const std::string keyName = Utf16ToUtf8(FoldCase(Trim(Utf8ToUtf16(key))));
  for (const TSection& s : FSections) {
    if (s.FName != sectionName) continue;
    for (const TEntry& e : s.FEntries) {
      if (e.FKey == keyName) return &e.FValue;
    }
    return nullptr;  // only the first section of a name counts
  }
  return nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  const std::string* value = Find(section, key);
  return value ? *value : defaultValue;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const {
  const std::string* value = Find(section, key);
  if (!value) return defaultValue;
  int32_t number = 0;
  // More than two characters are required, so a bare "0x" goes to ParseDecimal and fails there, as
  // does "-0x10".
  const bool hex = value->size() > 2 && (*value)[0] == '0' && ((*value)[1] == 'x' || (*value)[1] == 'X');
  const bool ok = hex ? ParseHex(value->substr(2), number) : ParseDecimal(*value, number);
  return ok ? number : defaultValue;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
  // A missing key or unparsable value yields the default as 1 or 0, so "true" gives defaultValue.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

}  // namespace plat
