#pragma once
// The update configuration's text: its lines, the ';'-separated fields of
// one line, and the entries that offer files, which the update check reads
// and the publisher writes.
#include <string>
#include <vector>

// The lines of a text file's bytes, as UTF-8. A byte-order mark selects UTF-8,
// UTF-16LE or UTF-16BE; without one the bytes are the machine's own text (the
// ANSI code page on Windows, UTF-8 on POSIX; plat::DecodeTextFile). Lines end with
// CR, LF or CR LF; a last line without a line end counts, a line end at the
// very end adds no empty line, and an empty file has no lines. The text ends at
// its first NUL character, as it does for the platform's text loading.
std::vector<std::string> LoadTextLines(const std::string& fileBytes);

// The fields of one configuration line, split at every ';' with '"' as the
// quote character (strict splitting: blanks belong to the fields):
// - an empty line has no fields; a ';' at the end adds an empty last field;
// - a field that begins with '"' is quoted: it runs to the next lone '"', a
//   doubled "" inside stands for one '"', and ';' inside is text;
// - text after the closing quote up to the next ';' is a field of its own
//   ("ab"cd;e gives ab, cd, e);
// - a quote that is never closed takes the rest of the line without its last
//   character, and "" alone is an empty field;
// - the line ends at its first NUL character.
std::vector<std::string> SplitConfigLine(const std::string& line);

// One entry of the configuration: a file the update server offers, as the
// line "required database version;relative path;file version;MD5;address".
struct TUpdateEntry {
  std::string RequiredDbVersion;  // "4v3v001r00"
  std::string RelativePath;       // in the program folder, "\" or "/" separated
  std::string FileVersion;        // "a.b.c.d"
  std::string Md5;                // 32 lower-case hexadecimal digits
  std::string Url;                // where the file is downloaded
};

// The entry a configuration line holds: true when the line splits into
// exactly its five fields (the release, roll-out and withdrawal lines and
// anything else do not). The fields are taken as they stand: the check
// judges them.
bool ParseUpdateEntry(const std::string& line, TUpdateEntry& entry);

// The configuration line of an entry. Its fields contain no ';', '"', CR or
// LF (the publisher refuses such names).
std::string FormatUpdateEntry(const TUpdateEntry& entry);
