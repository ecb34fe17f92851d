// slots.cpp -- SelectRequestFile and SelectSslFile: dialog, checks, owned paths and captions.
#include "requests/slots.h"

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
  uint64_t size;
  FileHandle file = OpenCheckedFile(path->c_str(), &size);
  if (file == kNoFile) return false;
  FileClose(file);
  return true;
}

// A copy of the path in memory of its own, released by the slot's next choice.
char* OwnedCopy(const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy) std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

}  // namespace

FileHandle OpenCheckedFile(const char* path, uint64_t* size) {
  int error = 0;
  FileHandle file = OpenRegularForReading(path, &error);
  if (file == kNoFile) {
    DebugTrace("CreateFile fail %i\r\n", error);
    ShowErrorBox("CAN'T OPEN FILE");
    return kNoFile;
  }
  // The size as two 32-bit halves: one that cannot be read, or of 4 GiB and more, is refused,
  // and so is 4294967295 bytes, the value that stands for a failed query.
  uint64_t bytes = 0;
  uint32_t low = 0xFFFFFFFFu, high = 0;
  if (FileSize(file, &bytes)) {
    low = static_cast<uint32_t>(bytes);
    high = static_cast<uint32_t>(bytes >> 32);
  }
  if (high != 0 || low == 0xFFFFFFFFu) {
    DebugTrace("Bad size %i %i\r\n", static_cast<int>(low), static_cast<int>(high));
    ShowErrorBox("BAD FILE SIZE");
    FileClose(file);
    return kNoFile;
  }
  *size = bytes;
  return file;
}

void SelectRequestFile(int slot) {
  if (slot < 0 || slot >= kRequestSlots) return;
  std::string path;
  if (!ChooseFile(kXmlFilters, "xml", &path)) return;
  char* copy = OwnedCopy(path);
  if (!copy) return;
  std::free(appState.requestPath[slot]);
  appState.requestPath[slot] = copy;
  SetControlTextUtf8(IDC_SELECT_FILE1 + slot, PathFileName(copy));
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
  SetControlTextUtf8(k.button, PathFileName(copy));
}
