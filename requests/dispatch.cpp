// dispatch.cpp -- SendRequest: read, check, parse, stamp, serialise and send a request file.
#include "requests/dispatch.h"

#include <mxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/app_state.h"
#include "app/diag.h"
#include "connection/send.h"
#include "platform/clock.h"
#include "platform/fault_points.h"
#include "requests/slots.h"
#include "requests/xml_check.h"

namespace {

constexpr int kStampSize = 32;

// Appends the current local time to every "TD" among the start node and its next siblings.
void StampTimes(mxml_node_t* start) {
  for (mxml_node_t* node = start; node; node = mxmlGetNextSibling(node)) {
    const char* name = mxmlGetElement(node);
    if (!name || std::strcmp(name, "TD") != 0) continue;
    struct tm local {};
    LocalTimeNow(&local);  // each element takes its own reading of the clock
    char stamp[kStampSize];
    FormatStamp(unsigned(local.tm_hour), unsigned(local.tm_min), unsigned(local.tm_mday),
                unsigned(local.tm_mon + 1), unsigned(local.tm_year + 1900), stamp, sizeof stamp);
    mxmlNewText(node, 0, stamp);
  }
}

}  // namespace

mxml_node_t* ParseRequest(const char* text) { return LoadXmlText(text, MXML_OPAQUE_CALLBACK); }

void StampRequest(mxml_node_t* top) { StampTimes(mxmlFindPath(top, "REQUEST")); }

void FormatStamp(unsigned hour, unsigned minute, unsigned day, unsigned month, unsigned year,
                 char* out, int size) {
  std::snprintf(out, static_cast<size_t>(size), "%02u%02u %02u%02u%02u", hour, minute, day, month,
                year % 100);
}

void SendRequest(int slot) {
  if (slot < 0 || slot >= kRequestSlots || !appState.requestPath[slot]) return;
  uint64_t size;
  FileHandle file = OpenCheckedFile(appState.requestPath[slot], &size);
  if (file == kNoFile) return;
  // The message is the file and its zero byte (the size is below 4 GiB here): one too large to
  // send is refused before the file is read. Sizes stay size_t from here to the wire.
  if (RefuseOversizedMessage(static_cast<size_t>(size) + 1)) {
    FileClose(file);
    return;
  }
  const size_t length = static_cast<size_t>(size);
  bool refused = false;
  fiu_do_on("buffer/request", refused = true);
  char* text = refused ? nullptr : static_cast<char*>(std::malloc(length + 1));
  if (!text) {
    DebugTrace("Memory fail\r\n");
    ShowErrorBox("MEMORY FAIL");
    FileClose(file);
    return;
  }
  int error = 0;
  if (!FileReadExactly(file, text, length, &error)) {
    DebugTrace("ReadFile fail %i\r\n", error);
    ShowWarningBox("READ FILE FAIL");
  } else {
    text[length] = '\0';  // the text ends at the file's first zero byte
    mxml_node_t* top = ParseRequest(text);
    if (!top) {
      DebugTrace("mxmlLoadString fail\r\n");
      ShowWarningBox("CONTENT IS NOT XML");
    } else {
      StampRequest(top);
      // The send takes the text over and frees it: a long request is not copied again.
      bool noRoom = false;
      fiu_do_on("buffer/request-stamped", noRoom = true);
      if (char* stamped = noRoom ? nullptr : mxmlSaveAllocString(top, MXML_NO_CALLBACK)) {
        SendDataTaking(stamped, std::strlen(stamped) + 1);
      } else {
        SendDataTaking(text, length + 1);  // unstamped, as read
        text = nullptr;
      }
      mxmlDelete(top);
    }
  }
  std::free(text);
  FileClose(file);
}
