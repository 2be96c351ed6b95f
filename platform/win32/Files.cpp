/*
 * File-system helpers over Win32, with UTF-8 paths converted through W and U: existence checks,
 * recursive creation and removal, renames, hard links, file identity and folder listing.
 * RemoveTree walks ListFolder's entries and treats each reparse point as a link to remove through
 * RemoveLink, never descending into it, so removal stays inside the given folder. ForceDirectories
 * and RemoveTree report success by checking the file system again afterwards, not by each call's
 * own result.
 */
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/win32/WinSupport.h"

namespace plat {

// A missing path gives INVALID_FILE_ATTRIBUTES and so false; a folder also gives false.
bool FileExists(const std::string& path) {
  DWORD a = GetFileAttributesW(W(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD a = GetFileAttributesW(W(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (DirectoryExists(p)) return true;
  std::string parent = ExtractFilePath(p);
  // A parent shorter than the path makes each recursion shrink it, so it ends; for "C:\a\b" the
  // walk goes to "C:\a", then stops at "C:".
  if (!parent.empty() && parent != p + "\\" && parent.size() < p.size()) {
    std::string trimmed = parent;
    while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
    // Stop at a drive root ("C:") or a UNC share.
    if (!(trimmed.size() == 2 && trimmed[1] == ':') && !DirectoryExists(trimmed)) ForceDirectories(trimmed);
  }
  // The result is ignored: a folder another process made in between still counts, since
  // DirectoryExists decides.
  CreateDirectoryW(W(p).c_str(), nullptr);
  return DirectoryExists(p);
}

bool RemoveFile(const std::string& path) { return DeleteFileW(W(path).c_str()) != 0; }

bool RemoveFolder(const std::string& path) { return RemoveDirectoryW(W(path).c_str()) != 0; }

namespace {

bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes a link itself, never what it points to: through a handle opened on
// the reparse point, and only when that handle shows the reparse point. Wine
// (8.0) opens and deletes the target of a Unix symbolic link whatever the
// flags say, and shows the handle as the target: there the link stays.
void RemoveLink(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the handle open a directory link as well as a file link.
  TWinHandle link(CreateFileW(W(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link) return;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(link.Get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return;
  // A read-only entry cannot be marked for deletion, so that bit is cleared first; zero times in
  // FILE_BASIC_INFO leave the times unchanged.
  if (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = tag.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    SetFileInformationByHandle(link.Get(), FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  // The disposition removes the link when the handle closes, at the end of this scope.
  SetFileInformationByHandle(link.Get(), FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

bool IsLink(const std::string& path) { return IsReparsePoint(GetFileAttributesW(W(path).c_str())); }

bool RemoveTree(const std::string& path) {
  std::string folder = path;
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  const DWORD attributes = GetFileAttributesW(W(folder).c_str());
  // A root that is itself a link is removed alone, nothing below it; success means it is gone.
  if (IsReparsePoint(attributes)) {
    RemoveLink(folder);
    return GetFileAttributesW(W(folder).c_str()) == INVALID_FILE_ATTRIBUTES;
  }
  // A missing folder counts as already removed.
  if (!DirectoryExists(folder)) return true;
  // Failures on single entries are not reported; the final DirectoryExists shows whether
  // everything went.
  for (const TDirEntry& e : ListFolder(folder + "\\", "*")) {
    std::string full = folder + "\\" + e.Name;
    if (e.IsLink) {
      RemoveLink(full);
    } else if (e.IsDirectory) {
      RemoveTree(full);
    } else {
      // DeleteFileW refuses read-only files, so the attribute is cleared first.
      if (e.ReadOnly) SetFileAttributesW(W(full).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(W(full).c_str());
    }
  }
  RemoveDirectoryW(W(folder).c_str());
  return !DirectoryExists(folder);
}

bool RenameFile(const std::string& from, const std::string& to) {
  // MOVEFILE_COPY_ALLOWED lets a move cross volumes by copying and deleting; without
  // MOVEFILE_REPLACE_EXISTING an existing target makes it fail.
  return MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_COPY_ALLOWED) != 0;
}

bool DiskFreeBytes(const std::string& path, uint64_t& bytes) {
  // The folder part names the volume for a file and for a folder ending in a separator.
  const std::string folder = ExtractFilePath(path);
  ULARGE_INTEGER available;
  // Only the bytes available to the caller are reported, which may be less than the volume's free
  // space; bytes stays untouched on failure.
  if (!GetDiskFreeSpaceExW(W(folder.empty() ? path : folder).c_str(), &available, nullptr, nullptr)) return false;
  bytes = available.QuadPart;
  return true;
}

bool RenameFileOver(const std::string& from, const std::string& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the move has reached the disk.
  return MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

namespace {
// Volume and file index of a file; asks for no access, so that no sharing
// mode of another holder stands in the way.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  TWinHandle file(CreateFileW(W(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file && GetFileInformationByHandle(file.Get(), &info);
}
}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  // The same volume serial and file index mean one file, as with two hard links or two spellings
  // of one path; if either open fails, the answer is false.
  return FileIdentity(a, ia) && FileIdentity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool LinkFile(const std::string& existing, const std::string& newName) {
  // CreateHardLinkW takes the new name first and the existing file second.
  return CreateHardLinkW(W(newName).c_str(), W(existing).c_str(), nullptr) != 0;
}

std::vector<TDirEntry> ListFolder(const std::string& folder, const std::string& pattern) {
  std::vector<TDirEntry> out;
  std::string base = folder;
  // A separator is added only when missing; an empty folder stays empty, so the pattern is
  // searched relative to the current directory.
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  WIN32_FIND_DATAW fd;
  // FindExInfoBasic skips the short 8.3 names, which nothing here reads.
  HANDLE h = FindFirstFileExW(W(base + pattern).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = U(fd.cFileName);
    // In a do-while, continue jumps to the condition, so FindNextFileW still advances.
    if (name == "." || name == "..") continue;
    TDirEntry e;
    e.Name = name;
    e.IsLink = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A link to a folder is reported as a link, not a directory, so walkers such as RemoveTree
    // never descend into it.
    e.IsDirectory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !e.IsLink;
    e.Hidden = (fd.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    e.System = (fd.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    e.ReadOnly = (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // The size joins two 32-bit halves; high 1 and low 0 give 4294967296.
    e.Size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    out.push_back(e);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

}  // namespace plat
