#include "trace/XYTrace.h"

#include <atomic>
#include <cstdio>

#include "platform/Files.h"
#include "platform/Text.h"

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int Number(const std::u16string& s, size_t from, size_t count) {
  int n = 0;
  for (size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - u'0');
  return n;
}

std::string DayFileName(const plat::TLocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u.log", t.Year, t.Month, t.Day);
  return buf;
}

bool SameDay(const plat::TLocalTime& a, const plat::TLocalTime& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day;
}

// Appends text as UTF-16LE bytes, independent of the host's byte order. ASCII
// goes byte by byte; from the first other byte on, the rest is converted.
void AppendUtf16Le(std::string& bytes, const std::string& text) {
  const size_t at = bytes.size();
  bytes.resize(at + 2 * text.size());
  char* out = &bytes[at];
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    out[2 * i] = c;
    out[2 * i + 1] = 0;
  }
  if (i == text.size()) return;
  bytes.resize(at + 2 * i);
  for (char16_t u : plat::Utf8ToUtf16(text.substr(i))) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
}

}  // namespace

void DeleteOldTraceFiles(const std::string& folder, const plat::TLocalTime& today) {
  const int64_t todayNumber = plat::DayNumber(today.Year, today.Month, today.Day);
  for (const plat::TDirEntry& e : plat::ListFolder(folder, "*.log")) {
    if (e.IsDirectory) continue;
    // The rule counts characters of the name, as the file system stores it.
    const std::u16string n = plat::Utf8ToUtf16(e.Name);
    if (n.size() < 10) continue;
    bool dated = true;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) dated = dated && IsDigit(n[i]);
    if (!dated) continue;
    int y = Number(n, 0, 4), m = Number(n, 5, 2), d = Number(n, 8, 2);
    if (!plat::IsValidDate(y, m, d)) continue;
    if (todayNumber - plat::DayNumber(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) > 30)
      plat::RemoveFile(folder + e.Name);
  }
}

void XYTraceHelper::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(Lock);
  FileHandle.Close();
  Folder = folder;
}

void XYTraceHelper::SetLevel(int32_t level) {
  std::lock_guard<std::mutex> guard(Lock);
  __atomic_store_n(&Level, level > 0 ? level : 0, __ATOMIC_RELAXED);
}

void XYTraceHelper::OpenDayFile(const plat::TLocalTime& now) {
  if (!plat::DirectoryExists(Folder)) {
    plat::ForceDirectories(Folder);
  } else {
    DeleteOldTraceFiles(Folder, now);
  }
  plat::TFile file = plat::TFile::OpenAppend(Folder + DayFileName(now));
  if (file) {
    FileHandle = std::move(file);
    FileDate = now;
  }
}

const std::string& XYTraceHelper::Stamp(const plat::TLocalTime& now) {
  const uint32_t second = (now.Hour * 60u + now.Minute) * 60u + now.Second;
  if (second != StampSecond) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u ", now.Hour % 100u, now.Minute % 100u, now.Second % 100u);
    StampBytes.clear();
    AppendUtf16Le(StampBytes, text);
    StampSecond = second;
  }
  return StampBytes;
}

void XYTraceHelper::Write(int32_t level, const std::string& message) {
  int32_t threshold = __atomic_load_n(&Level, __ATOMIC_RELAXED);
  if (threshold == 0 || threshold < level) return;
  std::lock_guard<std::mutex> guard(Lock);
  try {
    // One reading of the clock serves the day test, the file name and the stamp.
    const plat::TLocalTime now = plat::Clock().LocalTime();
    if (FileHandle.Valid() && !SameDay(now, FileDate)) FileHandle.Close();
    if (!FileHandle.Valid()) OpenDayFile(now);
    if (!FileHandle.Valid()) return;
    // The stamp is formatted once a second; the line is built in a buffer kept
    // between calls.
    LineBytes = Stamp(now);
    AppendUtf16Le(LineBytes, message);
    LineBytes.append("\r\0\n\0", 4);
    FileHandle.Write(LineBytes.data(), LineBytes.size());
    if (Finished) FileHandle.Close();
  } catch (...) {
    // A trace line must never cost the caller anything.
  }
}

void XYTraceHelper::Finish() {
  std::lock_guard<std::mutex> guard(Lock);
  FileHandle.Close();
  Finished = true;
}

XYTraceHelper& ModuleTrace() {
  // Never destroyed: detached threads and other units' destructors may still
  // write while the module is finalised.
  static XYTraceHelper* helper = new XYTraceHelper;
  return *helper;
}

namespace {
// The module's end (program exit, or the library's unload) closes its file;
// a line written after that opens the file for itself alone.
struct TModuleTraceEnd {
  TModuleTraceEnd() { ModuleTrace(); }
  ~TModuleTraceEnd() { ModuleTrace().Finish(); }
} ModuleTraceEnd;
}  // namespace

void SetTraceFolder(const std::string& folder) { ModuleTrace().SetFolder(folder); }
void SetTraceLevel(int32_t level) { ModuleTrace().SetLevel(level); }
void WriteTrace(int32_t level, const std::string& message) { ModuleTrace().Write(level, message); }
