// root_element.h -- the name of a document's root element, found in its text without parsing it,
// for the lines and records of korrin-exchange and the matching of korrin-device --replay.
#pragma once

#include <string>

// The first tag that is not a declaration, a comment or a processing instruction; "-" when there
// is none.
inline std::string RootElement(const std::string& text) {
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '!')) {
      const bool comment = text.compare(i, 4, "<!--") == 0;
      const size_t end = comment ? text.find("-->", i + 4) : text.find('>', i);
      if (end == std::string::npos) break;
      i = end + (comment ? 3 : 1);
      continue;
    }
    const size_t end = text.find_first_of(" \t\r\n/>", i + 1);
    std::string name = text.substr(i + 1, (end == std::string::npos ? text.size() : end) - i - 1);
    return name.empty() ? "-" : name;
  }
  return "-";
}
