// response.cpp -- InterpretXML, the display conversion and SaveResponse.
#include "requests/response.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/diag.h"
#include "platform/cp1251.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "requests/xml_check.h"

namespace {

// The display byte of a two-byte character, or '?' when the code page has none.
char DisplayByte(unsigned codePoint) {
  if (codePoint >= 0x0410 && codePoint <= 0x044F) return static_cast<char>(codePoint - 0x350);
  if (codePoint >= 0x0080 && codePoint <= 0x00FF) return static_cast<char>(codePoint);
  if (codePoint == 0x0402 || codePoint == 0x0403) return static_cast<char>(codePoint - 0x382);
  // The rest of the code page, bytes 0x82 to 0xBF.
  int byte = UnicodeToCp1251(codePoint);
  if (byte >= 0x82 && byte <= 0xBF) return static_cast<char>(byte);
  return '?';
}

// The written-back text of the latest document on this thread, kept between documents so that
// showing one takes no memory of its own; it grows to the largest document seen.
thread_local std::vector<char> writtenText(16384);

constexpr int kNoRoom = -2;  // WriteDocument found no memory for the text

// Writes the document into writtenText with the whitespace callback, to the same text that
// mxmlSaveAllocString gives. Its length, -1 when nothing was written, or kNoRoom: the text's
// size comes from the wire, and no memory for it is a refusal (traced), not the process's end.
int WriteDocument(mxml_node_t* document) {
  int bytes = mxmlSaveString(document, writtenText.data(), static_cast<int>(writtenText.size()),
                             XmlWhitespaceCallback);
  if (bytes <= 0) return -1;
  if (static_cast<size_t>(bytes) >= writtenText.size()) {
    // Cut to fit: once more with room for all of it.
    try {
      fiu_do_on("buffer/document", throw std::bad_alloc());
      writtenText.resize(static_cast<size_t>(bytes) + 1);
    } catch (const std::bad_alloc&) {
      DebugTrace("InterpretXML: no memory to show a document of %i bytes\r\n", bytes);
      return kNoRoom;
    }
    bytes = mxmlSaveString(document, writtenText.data(), static_cast<int>(writtenText.size()),
                           XmlWhitespaceCallback);
  }
  return bytes;
}

}  // namespace

const char* XmlWhitespaceCallback(mxml_node_t* node, int where) {
  // Nothing before the document's first tag: an XML declaration must open the text, or no
  // parser (Mini-XML included) reads the saved file again.
  if (where == MXML_WS_BEFORE_OPEN && !mxmlGetParent(node) && !mxmlGetPrevSibling(node))
    return nullptr;
  return where == MXML_WS_BEFORE_OPEN || where == MXML_WS_AFTER_CLOSE ? "\r\n" : nullptr;
}

void Utf8ToCp1251(const char* source, char* dest) {
  const auto* p = reinterpret_cast<const unsigned char*>(source);
  const auto* const end = p + std::strlen(source);
  char* out = dest;
  for (;;) {
    // Plain ASCII eight bytes at a time; converted in place, it stays where it is. The output
    // never runs ahead of the input, so the eight bytes written are all read already.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080u) break;
      if (out != reinterpret_cast<const char*>(p)) std::memcpy(out, &word, sizeof word);
      out += 8;
      p += 8;
    }
    const unsigned char lead = *p;
    if (lead == 0) break;
    if (lead < 0x80) {
      *out++ = static_cast<char>(lead);
      ++p;
      continue;
    }
    if ((lead & 0xA0) == 0xA0) {
      // A form of three or four bytes (or a stray byte): left out, never past the end.
      int skip = lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF7 ? 4 : 2;
      int i = 0;
      while (i < skip && p[i] != 0) ++i;
      if (i < skip) break;
      p += skip;
      continue;
    }
    if (p[1] == 0) break;
    const unsigned cp = ((lead & 0x1Fu) << 6) + (p[1] & 0x3Fu);
    *out++ = DisplayByte(cp);
    p += 2;
  }
  *out = '\0';
}

void InterpretXML(const char* text) {
  if (LoadResponse(text)) ShowLastResponse();
}

bool LoadResponse(const char* text) {
  mxml_node_t* document = LoadXmlText(text, MXML_NO_CALLBACK);
  if (!document) {
    DebugTrace("InterpretXML mxmlLoadString fail\r\n");
    return false;
  }
  if (appState.lastResponse) mxmlDelete(appState.lastResponse);
  appState.lastResponse = document;
  return true;
}

void ShowLastResponse() {
  if (!appState.lastResponse) return;
  const int written = WriteDocument(appState.lastResponse);
  if (written == kNoRoom) {
    // The document is kept for Save; the pane shows none rather than the one before it.
    SetControlText(IDC_RESPONSE, "");
    return;
  }
  if (written < 0) return;
  // The display text takes the written text's place: it is never longer.
  Utf8ToCp1251(writtenText.data(), writtenText.data());
  SetControlText(IDC_RESPONSE, writtenText.data());
}

void SaveResponse() {
  bool haveDocument;
  {
    std::lock_guard<std::mutex> hold(connLock);
    haveDocument = appState.lastResponse != nullptr;
  }
  if (!haveDocument) {
    ShowErrorBox("NO DATA TO SAVE");
    return;
  }
  FileDialogSpec spec{true, {{"XML files", "*.xml"}, {"All files", "*.*"}}, "xml", kMaxUserPath};
  std::string path;
  int dialogError = 0;
  if (RunFileDialog(appState.hMainWnd, spec, &path, &dialogError) != FileDialogOutcome::Chosen)
    return;
  // The text is made before the file is touched, so a failure leaves any existing file whole.
  char* text = nullptr;
  bool noRoom = false;
  fiu_do_on("buffer/save", noRoom = true);
  if (!noRoom) {
    std::lock_guard<std::mutex> hold(connLock);
    text = mxmlSaveAllocString(appState.lastResponse, XmlWhitespaceCallback);
  }
  if (!text) {
    ShowWarningBox("WRITE FILE FAIL");
    return;
  }
  int error = 0;
  const SaveOutcome outcome = WriteSavedFile(path, text, std::strlen(text), &error);
  if (outcome == SaveOutcome::OpenFailed) {
    DebugTrace("CreateFile fail %i\r\n", error);
    ShowErrorBox("CAN'T OPEN FILE");
  } else if (outcome == SaveOutcome::WriteFailed) {
    ShowWarningBox("WRITE FILE FAIL");
  }
  std::free(text);
}

SaveOutcome WriteSavedFile(const std::string& path, const char* text, size_t length, int* openError) {
  // An old file is replaced only once the new text is whole on the disk: a full disk or any
  // other failure leaves it as it was.
  switch (FileReplaceWhole(path, text, length, openError)) {
    case ReplaceOutcome::Replaced:
      return SaveOutcome::Written;
    case ReplaceOutcome::CannotCreate:
      return SaveOutcome::OpenFailed;
    case ReplaceOutcome::WriteFailed:
      break;
  }
  return SaveOutcome::WriteFailed;
}

bool DocumentForSave(const char* text, std::string* written, bool* noMemory) {
  if (noMemory) *noMemory = false;
  mxml_node_t* document = LoadXmlText(text, MXML_NO_CALLBACK);
  if (!document) return false;
  bool noRoom = false;
  fiu_do_on("buffer/save", noRoom = true);
  char* saved = noRoom ? nullptr : mxmlSaveAllocString(document, XmlWhitespaceCallback);
  mxmlDelete(document);
  // The document parsed: a text that cannot be written out, or held, found no memory.
  bool kept = saved != nullptr;
  if (kept) {
    try {
      *written = saved;
    } catch (const std::bad_alloc&) {
      kept = false;
    }
    std::free(saved);
  }
  if (!kept && noMemory) *noMemory = true;
  return kept;
}
