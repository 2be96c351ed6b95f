// Ownership of files, libraries and kernel objects (moves and destruction);
// the backends open, use and close them.
#include <utility>

#include "platform/File.h"
#include "platform/Library.h"
#include "platform/Sync.h"

namespace plat {

// Moves hand the native handle over and leave the source with the empty value, so each handle has
// one owner to close it.
TFile::~TFile() { Close(); }
TFile::TFile(TFile&& other) noexcept : FHandle(other.FHandle) { other.FHandle = kNone; }
TFile& TFile::operator=(TFile&& other) noexcept {
  // Skipped on self-assignment, since closing first would close the very handle about to be taken
  // back.
  if (this != &other) {
    Close();
    FHandle = other.FHandle;
    other.FHandle = kNone;
  }
  return *this;
}

TLibrary::~TLibrary() { Unload(); }
// FError moves with the handle, so Error() still explains a failed load after the object is moved.
TLibrary::TLibrary(TLibrary&& other) noexcept : FHandle(other.FHandle), FError(std::move(other.FError)) {
  other.FHandle = nullptr;
}
TLibrary& TLibrary::operator=(TLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    FHandle = other.FHandle;
    FError = std::move(other.FError);
    other.FHandle = nullptr;
  }
  return *this;
}

TEvent::~TEvent() { Close(); }
TEvent::TEvent(TEvent&& other) noexcept : FNative(other.FNative), FOwned(other.FOwned), FExisted(other.FExisted) {
  other.FNative = nullptr;
}
TEvent& TEvent::operator=(TEvent&& other) noexcept {
  if (this != &other) {
    Close();
    FNative = other.FNative;
    FOwned = other.FOwned;
    FExisted = other.FExisted;
    other.FNative = nullptr;
  }
  return *this;
}

// Wraps a native event created elsewhere; FOwned false marks the handle as not this object's own.
TEvent TEvent::Borrow(void* native) {
  TEvent ev;
  ev.FNative = native;
  ev.FOwned = false;
  return ev;
}

TSemaphore::~TSemaphore() { Close(); }
TSemaphore::TSemaphore(TSemaphore&& other) noexcept
    : FNative(other.FNative), FName(std::move(other.FName)), FCreated(other.FCreated) {
  other.FNative = nullptr;
}
TSemaphore& TSemaphore::operator=(TSemaphore&& other) noexcept {
  if (this != &other) {
    Close();
    FNative = other.FNative;
    FName = std::move(other.FName);
    FCreated = other.FCreated;
    other.FNative = nullptr;
  }
  return *this;
}

// Destruction goes through Release rather than a plain close; a move carries FAbandoned along with
// the handle.
TNamedMutex::~TNamedMutex() { Release(); }
TNamedMutex::TNamedMutex(TNamedMutex&& other) noexcept : FNative(other.FNative), FAbandoned(other.FAbandoned) {
  other.FNative = nullptr;
}
TNamedMutex& TNamedMutex::operator=(TNamedMutex&& other) noexcept {
  if (this != &other) {
    Release();
    FNative = other.FNative;
    FAbandoned = other.FAbandoned;
    other.FNative = nullptr;
  }
  return *this;
}

}  // namespace plat
