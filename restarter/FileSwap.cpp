#include "restarter/FileSwap.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "trace/XYTrace.h"

const char* const kSwapFolderName = "update.swap";

namespace {

// Journal lines, each ended by "\n" and flushed before the operation it names.
const char* const kBegin = "begin ";     // + who began it: process id and time
const char* const kFolder = "folder ";     // + relative folder: about to be created
const char* const kKeep = "keep ";         // + relative path: about to be kept in old\ .
const char* const kIn = "in ";             // + relative path: the staged file is about to move in
const char* const kInstalled = "installed";  // every file is in
const char* const kRollBack = "rollback";    // a roll-back has begun

struct TSwapPaths {
  std::string Program, Swap, Journal, Old, Away;
  explicit TSwapPaths(const std::string& programFolder)
      : Program(programFolder),
        Swap(programFolder + kSwapFolderName + plat::PathDelim),
        Journal(Swap + "journal"),
        Old(Swap + "old" + plat::PathDelim),
        Away(Swap + "away" + plat::PathDelim) {}
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The complete lines of the journal; a line torn by a crash names an
// operation that never happened and is left out.
std::vector<std::string> ReadJournal(const std::string& path) {
  std::vector<std::string> lines;
  std::string bytes;
  if (!plat::ReadWholeFile(path, bytes)) return lines;
  size_t pos = 0;
  for (size_t end; (end = bytes.find('\n', pos)) != std::string::npos; pos = end + 1)
    lines.push_back(bytes.substr(pos, end - pos));
  return lines;
}

// Moves a file out of the program folder into the swap's away\ folder; a rename
// works on a running program or a loaded DLL too.
bool PutAway(const std::string& installed, const std::string& away) {
  plat::ForceDirectories(plat::ExtractFilePath(away));
  if (plat::FileExists(away)) plat::RemoveFile(away);
  return plat::RenameFile(installed, away);
}

// Undoes the operations of a journal, last first. Every step checks what is
// on the disk, so that undoing again after a crash in the middle is safe.
bool Undo(const TSwapPaths& paths, const std::vector<std::string>& lines) {
  bool ok = true;
  std::vector<std::string> kept, done;
  for (const std::string& line : lines)
    if (StartsWith(line, kKeep)) kept.push_back(line.substr(std::string(kKeep).size()));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string relative;
    if (StartsWith(*it, kIn)) {
      relative = it->substr(std::string(kIn).size());
    } else if (StartsWith(*it, kKeep)) {
      relative = it->substr(std::string(kKeep).size());
    } else if (StartsWith(*it, kFolder)) {
      // Only an empty folder goes: anything in it was not ours.
      const std::string folder = paths.Program + it->substr(std::string(kFolder).size());
      if (plat::DirectoryExists(folder) && plat::RemoveFolder(folder)) AfterSwapFileOperation();
      continue;
    } else {
      continue;
    }
    if (std::find(done.begin(), done.end(), relative) != done.end()) continue;
    done.push_back(relative);
    const std::string installed = paths.Program + relative;
    const std::string old = paths.Old + relative;
    if (std::find(kept.begin(), kept.end(), relative) != kept.end()) {
      // Without a kept copy the installed file is still the old one (the keep
      // never happened) or has been put back already.
      if (!plat::FileExists(old)) continue;
      if (plat::FileExists(installed)) {
        if (plat::SameFile(old, installed)) {
          // The new file never came: the kept name is a second name of the
          // installed one. Where it cannot go yet (the file is held open), it
          // goes with the swap's folder later.
          plat::RemoveFile(old);
          AfterSwapFileOperation();
          continue;
        }
        if (plat::RenameFileOver(old, installed)) {
          AfterSwapFileOperation();
          continue;
        }
        if (!PutAway(installed, paths.Away + relative)) {
          WriteTrace(TraceError, "Could not put back: " + installed);
          ok = false;
          continue;
        }
        AfterSwapFileOperation();
      }
      if (!plat::RenameFile(old, installed)) {
        WriteTrace(TraceError, "Could not put back: " + installed);
        ok = false;
        continue;
      }
      AfterSwapFileOperation();
    } else if (plat::FileExists(installed)) {
      // An added file: whatever lies at its place came with the update.
      if (!PutAway(installed, paths.Away + relative)) {
        WriteTrace(TraceError, "Could not remove added file: " + installed);
        ok = false;
        continue;
      }
      AfterSwapFileOperation();
    }
  }
  return ok;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Appends one line to the journal and hands it to the disk.
bool AppendLine(const std::string& journal, const std::string& line) {
  plat::TFile file = plat::TFile::OpenAppend(journal);
  const std::string text = line + "\n";
  return file && file.Write(text.data(), text.size()) && file.Flush();
}

// Undoes an unfinished swap; true when there was one and it is undone, with
// failed set when something could not be put back.
bool UndoUnfinished(const TSwapPaths& paths, bool& failed) {
  failed = false;
  const std::vector<std::string> lines = ReadJournal(paths.Journal);
  if (lines.empty() || (Contains(lines, kInstalled) && !Contains(lines, kRollBack))) return false;
  // Record the roll-back first: once it has begun, it is finished, whatever
  // the journal said before.
  if (!Contains(lines, kRollBack)) {
    AppendLine(paths.Journal, kRollBack);
    AfterSwapFileOperation();
  }
  if (!Undo(paths, lines)) {
    failed = true;
    return true;
  }
  plat::RemoveFile(paths.Journal);
  plat::RemoveTree(paths.Swap);
  return true;
}

}  // namespace

TFileSwap::TFileSwap(const std::string& programFolder) : FProgramFolder(programFolder) {}

void TFileSwap::Record(const std::string& line) {
  const TSwapPaths paths(FProgramFolder);
  if (!AppendLine(paths.Journal, line)) throw std::runtime_error("Could not write the update journal: " + paths.Journal);
  AfterSwapFileOperation();
}

void TFileSwap::Begin() {
  const TSwapPaths paths(FProgramFolder);
  bool failed = false;
  if (UndoUnfinished(paths, failed)) {
    if (failed) throw std::runtime_error("An interrupted update could not be undone");
    WriteTrace(TraceProgress, "Interrupted update rolled back");
  }
  // What a finished swap kept is no longer needed: its new set is in place.
  plat::RemoveFile(paths.Journal);
  plat::RemoveTree(paths.Swap);
  plat::ForceDirectories(paths.Swap);
  FFiles.clear();
  FBeginLine = kBegin + std::to_string(plat::CurrentProcessId()) + " " + std::to_string(plat::Clock().MonotonicMs());
  Record(FBeginLine);
}

bool TFileSwap::Owned() const {
  const std::vector<std::string> lines = ReadJournal(TSwapPaths(FProgramFolder).Journal);
  return !lines.empty() && lines.front() == FBeginLine;
}

void TFileSwap::CreateFolder(const std::string& relativeFolder) {
  // Parents first, so that a roll-back (last first) removes children first.
  std::vector<std::string> missing;
  std::string folder = relativeFolder;
  while (!folder.empty()) {
    std::string trimmed = folder.substr(0, folder.size() - 1);
    if (plat::DirectoryExists(FProgramFolder + trimmed)) break;
    missing.insert(missing.begin(), folder);
    folder = plat::ExtractFilePath(trimmed);
  }
  for (const std::string& f : missing) {
    Record(kFolder + f);
    plat::ForceDirectories(FProgramFolder + f);
    AfterSwapFileOperation();
  }
}

void TFileSwap::KeepInstalled(const std::string& relativePath) {
  const TSwapPaths paths(FProgramFolder);
  const std::string installed = FProgramFolder + relativePath;
  const std::string old = paths.Old + relativePath;
  Record(kKeep + relativePath);
  FFiles.push_back(relativePath);
  plat::ForceDirectories(plat::ExtractFilePath(old));
  // A hard link keeps the installed name in place until the new file replaces
  // it; without links the file is renamed aside until the new one moves in.
  if (!plat::LinkFile(installed, old) && !plat::RenameFile(installed, old))
    throw std::runtime_error("Could not keep existing file: " + installed);
  AfterSwapFileOperation();
}

void TFileSwap::MoveIn(const std::string& staged, const std::string& relativePath) {
  const TSwapPaths paths(FProgramFolder);
  const std::string target = FProgramFolder + relativePath;
  Record(kIn + relativePath);
  if (std::find(FFiles.begin(), FFiles.end(), relativePath) == FFiles.end()) FFiles.push_back(relativePath);
  const std::string failure = "Could not move update file: " + staged + " to: " + target;
  if (plat::FileExists(target)) {
    if (plat::RenameFileOver(staged, target)) {
      AfterSwapFileOperation();
      return;
    }
    // A running program or a loaded DLL cannot be replaced, only renamed:
    // its kept link already holds the old content.
    if (!PutAway(target, paths.Away + relativePath)) throw std::runtime_error(failure);
    AfterSwapFileOperation();
  }
  if (!plat::RenameFile(staged, target)) throw std::runtime_error(failure);
  AfterSwapFileOperation();
}

void TFileSwap::MarkInstalled() { Record(kInstalled); }

bool TFileSwap::RollBack() {
  const TSwapPaths paths(FProgramFolder);
  if (!Owned()) return false;
  AppendLine(paths.Journal, kRollBack);
  AfterSwapFileOperation();
  bool failed = false;
  UndoUnfinished(paths, failed);
  return !failed;
}

void TFileSwap::Commit() {
  const TSwapPaths paths(FProgramFolder);
  if (!Owned()) return;  // the next restarter has cleared it already and begun its own
  plat::RemoveFile(paths.Journal);
  plat::RemoveTree(paths.Swap);
}

bool RecoverInterruptedSwap(const std::string& programFolder) {
  const TSwapPaths paths(programFolder);
  bool failed = false;
  if (!UndoUnfinished(paths, failed)) return false;
  WriteTrace(TraceProgress, failed ? "Interrupted update could not be rolled back completely"
                                   : "Interrupted update rolled back");
  return true;
}
