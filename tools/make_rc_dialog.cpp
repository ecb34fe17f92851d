// make_rc_dialog.cpp -- writes the main dialog as a resource script for the Win32 build's
// resources: make_rc_dialog FILE. The DIALOG statement of IDD_MAIN in Russian (1049), made from
// the template data that the Linux window is built from, so that both stay one source. Runs on
// the build machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "resources/resource.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "make_rc_dialog: %s\n", what);
  std::exit(1);
}

// A text as a resource script string. The script is read in code page 1251, the template's.
std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '"') out += "\"\"";
    else if (*p == '\\') out += "\\\\";
    else if (*p == '\n' || *p == '\r') Fail("a caption holds a line break");
    else out += *p;
  }
  return out + "\"";
}

// The window class and the style of a control, with the names the resource compiler knows.
std::string ClassName(ControlClass cls) {
  switch (cls) {
    case ControlClass::PushButton:
    case ControlClass::CheckBox:
    case ControlClass::GroupBox: return "\"Button\"";
    case ControlClass::Edit: return "\"Edit\"";
    case ControlClass::Static: return "\"Static\"";
    case ControlClass::ComboBox: return "\"ComboBox\"";
    case ControlClass::IpAddress: return "\"SysIPAddress32\"";
    case ControlClass::ListView: return "\"SysListView32\"";
  }
  Fail("unknown control class");
}

std::string Style(const ControlTemplate& c) {
  std::string s = "WS_CHILD | WS_VISIBLE";
  auto add = [&s](const char* name) { (s += " | ") += name; };
  const uint32_t f = c.style;
  switch (c.cls) {
    case ControlClass::PushButton:
      add(f & kStyleDefPush ? "BS_DEFPUSHBUTTON" : "BS_PUSHBUTTON");
      if (f & kStyleFlat) add("BS_FLAT");
      break;
    case ControlClass::CheckBox:
      add(f & kStyleAutoCheck ? "BS_AUTOCHECKBOX" : "BS_CHECKBOX");
      break;
    case ControlClass::GroupBox:
      add("BS_GROUPBOX");
      break;
    case ControlClass::Edit:
      add("ES_LEFT");
      if (f & kStyleMultiLine) add("ES_MULTILINE");
      if (f & kStyleReadOnly) add("ES_READONLY");
      if (f & kStyleNumber) add("ES_NUMBER");
      if (f & kStyleAutoHScroll) add("ES_AUTOHSCROLL");
      if (f & kStyleAutoVScroll) add("ES_AUTOVSCROLL");
      break;
    case ControlClass::Static:
      add("SS_LEFT");
      break;
    case ControlClass::ComboBox:
      if (f & kStyleDropDownList) add("CBS_DROPDOWNLIST");
      if (f & kStyleSort) add("CBS_SORT");
      break;
    case ControlClass::IpAddress:
      break;
    case ControlClass::ListView:
      if (f & kStyleReport) add("LVS_REPORT");
      if (f & kStyleAlignLeft) add("LVS_ALIGNLEFT");
      break;
  }
  if (f & kStyleTabStop) add("WS_TABSTOP");
  if (f & kStyleGroup) add("WS_GROUP");
  if (f & kStyleBorder) add("WS_BORDER");
  if (f & kStyleVScroll) add("WS_VSCROLL");
  if (f & kStyleHScroll) add("WS_HSCROLL");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_rc_dialog FILE\n");
    return 2;
  }
  const DialogTemplate& t = kMainDialog;
  std::string out =
      "// The main dialog, written from its template data by tools/make_rc_dialog.cpp.\n"
      "#pragma code_page(1251)\n"
      "LANGUAGE LANG_RUSSIAN, SUBLANG_DEFAULT\n\n";
  char line[512];
  std::snprintf(line, sizeof line, "%d DIALOG 0, 0, %d, %d\n", t.resourceId, t.width, t.height);
  out += line;
  // A visible pop-up with a caption and a system menu, in the template's font; no sizing border,
  // no minimise or maximise box.
  out += "STYLE WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_FIXEDSYS\n";
  out += "CAPTION " + Quoted(t.caption) + "\n";
  std::snprintf(line, sizeof line, "FONT %d, %s\n", t.pointSize, Quoted(t.fontFace).c_str());
  out += line;
  out += "BEGIN\n";
  for (int i = 0; i < t.controlCount; ++i) {
    const ControlTemplate& c = t.controls[i];
    std::snprintf(line, sizeof line, "  CONTROL %s, %d, %s, %s, %d, %d, %d, %d\n", Quoted(c.caption).c_str(),
                  c.id, ClassName(c.cls).c_str(), Style(c).c_str(), c.x, c.y, c.width, c.height);
    out += line;
  }
  out += "END\n";
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0)
    Fail("cannot write the file");
  return 0;
}
