// slots.cpp -- SelectRequestFile and SelectSslFile: dialog, checks, owned paths and captions.
#include "requests/slots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <vector>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/diag.h"
#include "platform/files.h"

namespace {

const std::vector<FileFilter> kXmlFilters = {{"XML files", "*.xml"}, {"All files", "*.*"}};
const std::vector<FileFilter> kPemFilters = {{"PEM files", "*.pem"}, {"All files", "*.*"}};
const std::vector<FileFilter> kCrtFilters = {{"CRT files", "*.crt"}, {"All files", "*.*"}};

struct CredentialKind {
  char* AppState::*field;
  int button;
  const std::vector<FileFilter>* filters;
  const char* extension;
};
const CredentialKind kCredentials[] = {
    {&AppState::keyPath, IDC_SELECT_KEY, &kPemFilters, "pem"},
    {&AppState::certPath, IDC_SELECT_CERT, &kCrtFilters, "crt"},
    {&AppState::caPath, IDC_SELECT_CA, &kCrtFilters, "crt"},
};

// Runs the open dialog and checks the chosen file. Returns true with its full path.
bool ChooseFile(const std::vector<FileFilter>& filters, const char* extension, std::string* path) {
  FileDialogSpec spec{false, filters, extension, kMaxUserPath};
  int code = 0;
  if (RunFileDialog(appState.hMainWnd, spec, path, &code) != FileDialogOutcome::Chosen) {
    DebugTrace("GetOpenFileName fail: %i\r\n", code);
    return false;
  }
  off_t size;
  int fd = OpenCheckedFile(path->c_str(), &size);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The caption of a slot's button: the name behind the last '/'.
const char* FileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A copy of the path in memory of its own, released by the slot's next choice.
char* OwnedCopy(const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy) std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

}  // namespace

int OpenCheckedFile(const char* path, off_t* size) {
  int error = 0;
  int fd = OpenRegularForReading(path, &error);
  if (fd < 0) {
    DebugTrace("CreateFile fail %i\r\n", error);
    ShowErrorBox("CAN'T OPEN FILE");
    return -1;
  }
  // The size as two 32-bit halves: one that cannot be read, or of 4 GiB and more, is refused,
  // and so is 4294967295 bytes, the value that stands for a failed query.
  struct stat st {};
  uint32_t low = 0xFFFFFFFFu, high = 0;
  if (fstat(fd, &st) == 0) {
    low = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
    high = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32);
  }
  if (high != 0 || low == 0xFFFFFFFFu) {
    DebugTrace("Bad size %i %i\r\n", static_cast<int>(low), static_cast<int>(high));
    ShowErrorBox("BAD FILE SIZE");
    close(fd);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

void SelectRequestFile(int slot) {
  if (slot < 0 || slot >= kRequestSlots) return;
  std::string path;
  if (!ChooseFile(kXmlFilters, "xml", &path)) return;
  char* copy = OwnedCopy(path);
  if (!copy) return;
  std::free(appState.requestPath[slot]);
  appState.requestPath[slot] = copy;
  SetControlTextUtf8(IDC_SELECT_FILE1 + slot, FileName(copy));
  ShowControl(IDC_SEND1 + slot, true);
}

void SelectSslFile(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kCredentials))) return;
  const CredentialKind& k = kCredentials[kind];
  std::string path;
  if (!ChooseFile(*k.filters, k.extension, &path)) return;
  char* copy = OwnedCopy(path);
  if (!copy) return;
  {
    // The worker reads the credential paths during a TLS set-up.
    std::lock_guard<std::mutex> hold(connLock);
    std::free(appState.*k.field);
    appState.*k.field = copy;
  }
  SetControlTextUtf8(k.button, FileName(copy));
}
