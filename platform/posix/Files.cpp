/*
 * File-system helpers over stat, lstat, statvfs and std::filesystem, each answering with a bool or
 * a value instead of throwing. The std::filesystem calls take an error_code so they cannot throw,
 * and their success is judged by looking at the file system again afterwards.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace plat {

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links: a link to a file counts as a file, and a dangling link counts as absent.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(ToPath(path), ec);
  // Judged by the result, so a folder that already existed gives true.
  return DirectoryExists(path);
}

// Refuses directories and missing paths.
bool RemoveFile(const std::string& path) { return FileExists(path) && unlink(path.c_str()) == 0; }

// rmdir removes only an empty folder.
bool RemoveFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveTree(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // remove_all removes a symbolic link itself and never enters one, also
  // when the path names a link.
  std::error_code ec;
  std::filesystem::remove_all(ToPath(folder), ec);
  struct stat st;
  // Success means nothing is left at the path, and lstat also counts a leftover link as present.
  // Trailing slashes were dropped first, so "/tmp/x//" is checked as "/tmp/x", while "/" stays
  // "/".
  return lstat(folder.c_str(), &st) != 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return false;  // never replace an existing target
  if (!FileExists(from)) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool DiskFreeBytes(const std::string& path, uint64_t& bytes) {
  struct statvfs st;
  // A path that is not an existing folder is measured at its containing folder, for example a file
  // still to be created. f_bavail × f_frsize counts the space open to unprivileged users: 1000
  // blocks of 4096 bytes give 4,096,000.
  if (statvfs(DirectoryExists(path) ? path.c_str() : ExtractFilePath(path).c_str(), &st) != 0) return false;
  bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

bool RenameFileOver(const std::string& from, const std::string& to) {
  // Unlike RenameFile, this replaces an existing target.
  return FileExists(from) && std::rename(from.c_str(), to.c_str()) == 0;
}

// Same device and inode, so two hard links to one file, or a link and its target, are the same
// file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Makes a hard link: a second name for the same inode.
bool LinkFile(const std::string& existing, const std::string& newName) {
  return link(existing.c_str(), newName.c_str()) == 0;
}

// An empty folder means the current folder. Entries are examined with lstat, so a link is reported
// as a link, not as its target, and an entry that vanishes meanwhile is skipped. ReadOnly reflects
// whether the caller may write it.
std::vector<TDirEntry> ListFolder(const std::string& folder, const std::string& pattern) {
  std::vector<TDirEntry> out;
  std::string dir = folder.empty() ? "." : folder;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !MatchesMask(name, pattern)) continue;
    std::string full = dir;
    if (full.back() != '/') full += '/';
    full += name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    TDirEntry entry;
    entry.Name = name;
    entry.IsLink = S_ISLNK(st.st_mode);
    entry.IsDirectory = S_ISDIR(st.st_mode);
    entry.Hidden = name[0] == '.';
    entry.ReadOnly = access(full.c_str(), W_OK) != 0;
    entry.Size = static_cast<uint64_t>(st.st_size);
    out.push_back(entry);
  }
  closedir(d);
  return out;
}

}  // namespace plat
