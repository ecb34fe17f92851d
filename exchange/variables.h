// variables.h -- {{NAME}} placeholders: the names a text uses, and the text with them filled
// in. The same rule serves captured values and variables (--var, a scenario's vars:, a unit's
// ADDRESS, PORT, FR, SN and VERSION): a name is letters, digits and '_' between "{{" and "}}";
// a "{{" not followed by such a name and "}}" stays as it stands.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

using Variables = std::map<std::string, std::string>;

// "NAME=VALUE" into its parts. False when there is no '=' or the name is not a placeholder's.
bool ParseVariable(const std::string& text, std::string* name, std::string* value);
bool IsVariableName(const std::string& name);

// The names of the placeholders in text, in order of first use, each once.
std::vector<std::string> PlaceholderNames(const std::string& text);

// The text with each placeholder replaced by what value gives for its name (escaped by escape,
// when given). A name for which value gives null leaves the text as far as it got, sets
// *missing to the name and returns false.
using ValueOf = std::function<const std::string*(const std::string& name)>;
bool FillPlaceholders(const std::string& text, const ValueOf& value, std::string* out, std::string* missing,
                      std::string (*escape)(const std::string&) = nullptr);
