#pragma once
// The update server's folder as the publisher writes it: the configuration
// where the service asks for it, with its signature and the trust files beside
// it (update/TrustFiles.h), the kept releases and the served files.
#include <string>

struct TServedTree {
  explicit TServedTree(const std::string& outputFolder);
  const std::string Out;           // ends in a separator
  const std::string ServedConfig;  // "patch/KarvoService/config", as served
  const std::string ConfigFile;
  const std::string ConfigFolder;  // also holds the trust files
  const std::string SignatureFile;
  const std::string ReleasesFolder;
  // A file beside the configuration ("keys", "root.2", ...).
  std::string Beside(const std::string& name) const;
};

// Writes content to path through a temporary file beside it and a rename
// (making the folder first), so that path holds the old or the new content,
// never a part; false when it cannot.
bool WriteByRename(const std::string& path, const std::string& content);
