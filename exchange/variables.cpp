// variables.cpp -- {{NAME}} placeholders: found and filled in.
#include "exchange/variables.h"

#include <algorithm>
#include <cctype>

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The placeholder that starts at open ("{{"): the end of its name, or npos when what follows is
// not a name and "}}".
size_t NameEnd(const std::string& text, size_t open) {
  size_t end = open + 2;
  while (end < text.size() && NameChar(text[end])) ++end;
  // In "{{A_1}}" end stops at 5, where "}}" must stand. At the text's end compare sees an empty
  // rest and differs, without throwing.
  if (end == open + 2 || text.compare(end, 2, "}}") != 0) return std::string::npos;
  return end;
}

}  // namespace

bool IsVariableName(const std::string& name) {
  // all_of holds for an empty range, so the empty name is refused separately.
  return !name.empty() && std::all_of(name.begin(), name.end(), NameChar);
}

bool ParseVariable(const std::string& text, std::string* name, std::string* value) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  *name = text.substr(0, equals);
  *value = text.substr(equals + 1);
  // Only the first '=' splits: "A=b=c" gives "A" and "b=c". Both outputs are already written when
  // a bad name returns false.
  return IsVariableName(*name);
}

std::vector<std::string> PlaceholderNames(const std::string& text) {
  std::vector<std::string> names;
  // Resuming two characters on matches FillPlaceholders: "{{{A}}" holds no placeholder in either.
  for (size_t open = text.find("{{"); open != std::string::npos; open = text.find("{{", open + 2)) {
    const size_t end = NameEnd(text, open);
    if (end == std::string::npos) continue;
    std::string name = text.substr(open + 2, end - open - 2);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

bool FillPlaceholders(const std::string& text, const ValueOf& value, std::string* out, std::string* missing,
                      std::string (*escape)(const std::string&)) {
  // text is still read after this, so out must be a different string.
  out->clear();
  size_t at = 0;
  for (size_t open; (open = text.find("{{", at)) != std::string::npos;) {
    const size_t end = NameEnd(text, open);
    if (end == std::string::npos) {
      out->append(text, at, open + 2 - at);  // no placeholder: taken as it stands
      at = open + 2;
      continue;
    }
    const std::string name = text.substr(open + 2, end - open - 2);
    const std::string* v = value(name);
    // Null means no value; an empty string is a value and fills in nothing.
    if (!v) {
      *missing = name;
      return false;
    }
    out->append(text, at, open - at);
    *out += escape ? escape(*v) : *v;
    // The search goes on in text, not in out, so a "{{" within a value is never expanded.
    at = end + 2;
  }
  out->append(text, at, std::string::npos);
  return true;
}
