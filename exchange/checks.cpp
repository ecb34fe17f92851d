// checks.cpp -- XPath checks and captures and XML Schema validation of answers, on libxml2.
#include "exchange/checks.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>

#include <cctype>
#include <cstring>
#include <set>
#include <vector>

namespace {

// libxml2 reports through one handler; the first error since the last Collect() is kept.
std::string firstError;
// A flag of its own, as a kept message can be empty once its trailing line feeds and spaces are
// trimmed.
bool haveError = false;

void OnStructuredError(void*, xmlErrorPtr error) {
  // Later errors are often only consequences of the first, so once one is kept the rest are
  // dropped until Collect() clears it. Warnings never count as a failure.
  if (!error || error->level == XML_ERR_WARNING || haveError) return;
  std::string message = error->message ? error->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // An error without a line number, such as one from XPath, is kept without the "line N: " prefix.
  firstError = error->line > 0 ? "line " + std::to_string(error->line) + ": " + message : message;
  haveError = true;
}

// Replaces libxml2's default generic handler, which prints to stderr.
void OnGenericError(void*, const char*, ...) {}

// Clears the kept error before a call that may report one.
void Collect() {
  firstError.clear();
  haveError = false;
}

// The fallback text covers a call that failed without reporting an error. It is only meaningful
// when Collect() ran just before that call; otherwise an older message could be returned.
std::string Collected(const char* otherwise) { return haveError ? firstError : otherwise; }

// One parser and one XPath context for the whole run: making a context registers every XPath
// function anew, which would cost more than a check itself.
xmlParserCtxtPtr parser = nullptr;
xmlXPathContextPtr xpath = nullptr;

// The shared XPath context, pointed at a document.
xmlXPathContextPtr ContextFor(xmlDocPtr doc) {
  // The context keeps this pointer after the answer's document is freed, so it has to be set again
  // before evaluating on another answer. With the document node as context node, a relative path
  // such as A/B starts at the top of the document.
  xpath->doc = doc;
  xpath->node = reinterpret_cast<xmlNodePtr>(doc);
  return xpath;
}

// An empty document to try expressions on before anything connects.
xmlDocPtr TrialDocument() {
  // Parsed on the first call and kept for the rest of the run; 4 is the length of the text in
  // bytes.
  static xmlDocPtr doc = xmlReadMemory("<_/>", 4, nullptr, "UTF-8", XML_PARSE_NONET);
  return doc;
}

// Copies libxml2's string into a std::string and frees the original; the object itself stays the
// caller's to free. A node-set gives the text of its first node in document order, and an empty
// one gives an empty string.
std::string CastToString(xmlXPathObjectPtr object) {
  xmlChar* text = xmlXPathCastToString(object);
  std::string value = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return value;
}

// --- The first location path of an expression --------------------------------------------------

enum class Tok { Literal, Number, Name, Star, Var, Slash, DoubleSlash, Op, LParen, RParen, LBracket,
                 RBracket, Dot, DotDot, At, Comma, ColonColon, Bad };

// begin and end are byte offsets into the expression, end being one past the last byte, so that
// ShownPart can cut out the original text with its spacing. A Var token fills name too, with its
// dollar sign.
struct Token {
  Tok kind;
  size_t begin, end;
  std::string name;  // Name: the name itself
};

// Bytes from 0x80 up count as name characters, which keeps a UTF-8 name in one token without
// decoding it.
bool NameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool NameChar(unsigned char c) { return NameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// The tokens of XPath 1.0's expression lexer.
std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> tokens;
  size_t i = 0;
  auto ncname = [&](size_t at) {
    while (at < s.size() && NameChar(static_cast<unsigned char>(s[at]))) ++at;
    return at;
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    const size_t b = i;
    Tok kind = Tok::Bad;
    std::string name;
    if (c == '"' || c == '\'') {
      // XPath 1.0 has no escapes in literals: the next quote of the same kind ends it. An unclosed
      // literal runs to the end of the text.
      const size_t close = s.find(static_cast<char>(c), i + 1);
      i = close == std::string::npos ? s.size() : close + 1;
      kind = Tok::Literal;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      kind = Tok::Number;
    } else if (c == '.') {
      // A dot followed by a digit was taken as a number above, so .5 does not get here.
      kind = i + 1 < s.size() && s[i + 1] == '.' ? Tok::DotDot : Tok::Dot;
      i += kind == Tok::DotDot ? 2 : 1;
    } else if (NameStart(c) || c == '$') {
      const bool var = c == '$';
      // For ns:FR the token covers all five characters, and for ns:* the star belongs to the Name
      // token instead of becoming a Star. For child::FR it stops after child, leaving the two
      // colons to become a ColonColon.
      size_t at = ncname(var ? i + 1 : i);
      // A QName's prefix, or NCName:* (but not the axis's "::").
      if (at + 1 < s.size() && s[at] == ':' && s[at + 1] != ':') {
        if (s[at + 1] == '*')
          at += 2;
        else if (NameStart(static_cast<unsigned char>(s[at + 1])))
          at = ncname(at + 1);
      }
      name = s.substr(b, at - b);
      i = at;
      kind = var ? Tok::Var : Tok::Name;
    } else if (c == '/') {
      kind = i + 1 < s.size() && s[i + 1] == '/' ? Tok::DoubleSlash : Tok::Slash;
      i += kind == Tok::DoubleSlash ? 2 : 1;
    } else if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      kind = Tok::ColonColon;
      i += 2;
    } else if ((c == '!' || c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '=') {
      kind = Tok::Op;
      i += 2;
    } else {
      // Stepping on before the switch means that even a Bad character is consumed, so the loop
      // always advances.
      ++i;
      switch (c) {
        case '(': kind = Tok::LParen; break;
        case ')': kind = Tok::RParen; break;
        case '[': kind = Tok::LBracket; break;
        case ']': kind = Tok::RBracket; break;
        case '@': kind = Tok::At; break;
        case ',': kind = Tok::Comma; break;
        case '*': kind = Tok::Star; break;
        case '|': case '+': case '-': case '=': case '<': case '>': kind = Tok::Op; break;
        default: kind = Tok::Bad; break;
      }
    }
    tokens.push_back({kind, b, i, name});
  }
  return tokens;
}

// These names followed by a parenthesis are node tests, not function calls: text() can begin a
// step, count( cannot.
bool IsNodeType(const std::string& name) {
  return name == "comment" || name == "text" || name == "processing-instruction" || name == "node";
}

// Finds where a location path ends by walking token indexes, without building a tree. It holds
// only a reference, so the token vector must outlive it. The ends it returns are one past the last
// token.
class PathFinder {
 public:
  explicit PathFinder(const std::vector<Token>& t) : t_(t) {}

  // The index of the token that starts a step at j in operand position, or false.
  bool StepStart(size_t j) const {
    if (j >= t_.size()) return false;
    switch (t_[j].kind) {
      case Tok::Dot: case Tok::DotDot: case Tok::At: case Tok::Star: return true;
      case Tok::Name: return !Is(j + 1, Tok::LParen) || IsNodeType(t_[j].name);
      default: return false;
    }
  }

  // The end (one past the last token) of the step at j.
  size_t Step(size_t j) const {
    // The abbreviated steps . and .. take no predicates in XPath 1.0, so they end here.
    if (Is(j, Tok::Dot) || Is(j, Tok::DotDot)) return j + 1;
    if (Is(j, Tok::At)) ++j;
    // Skips an axis, such as child and its two colons, to reach the node test.
    if (Is(j, Tok::Name) && Is(j + 1, Tok::ColonColon)) j += 2;
    if (Is(j, Tok::Star)) {
      ++j;
    } else if (Is(j, Tok::Name)) {
      ++j;
      // Takes in the parentheses of a node test with whatever they hold, as in
      // processing-instruction('x').
      if (Is(j, Tok::LParen)) j = Balanced(j, Tok::LParen, Tok::RParen);
    }
    while (Is(j, Tok::LBracket)) j = Balanced(j, Tok::LBracket, Tok::RBracket);
    return j;
  }

  // The end of the location path that starts at i.
  size_t Path(size_t i) const {
    size_t j = i;
    if (Is(j, Tok::Slash) || Is(j, Tok::DoubleSlash)) {
      // A single slash alone is a whole path, the root. A double slash needs a step after it;
      // without one, returning i unchanged tells the caller that there is no path.
      const bool root = Is(j, Tok::Slash);
      ++j;
      if (!StepStart(j)) return root ? j : i;
    }
    for (;;) {
      j = Step(j);
      // A slash is taken only when a step follows. For //A[1]/B, tokens 0 to 6, the first step
      // ends at 5, after the closing bracket; the slash there leads to B at 6, and the path ends
      // at 7.
      if ((Is(j, Tok::Slash) || Is(j, Tok::DoubleSlash)) && StepStart(j + 1)) {
        ++j;
        continue;
      }
      return j;
    }
  }

  // False past the last token, so callers can look ahead to j + 1 without a bounds check.
  bool Is(size_t j, Tok kind) const { return j < t_.size() && t_[j].kind == kind; }

 private:
  // Expects j on the opening token and returns the index after its match, counting nested pairs;
  // without a match it returns the token count. Brackets inside quotes do not disturb it, as they
  // are part of a Literal token.
  size_t Balanced(size_t j, Tok open, Tok close) const {
    int depth = 0;
    for (; j < t_.size(); ++j) {
      if (t_[j].kind == open) ++depth;
      if (t_[j].kind == close && --depth == 0) return j + 1;
    }
    return j;
  }

  const std::vector<Token>& t_;
};

}  // namespace

std::string ShownPart(const std::string& expression) {
  const std::vector<Token> t = Tokenize(expression);
  PathFinder finder(t);
  // This tells a name test from an operator. In 2 * A the number clears it, so the star is read as
  // multiplication and sets it again, and A is then found as the path.
  bool operand = true;  // the next token stands where an operand may begin
  for (size_t i = 0; i < t.size(); ++i) {
    const Tok k = t[i].kind;
    if (operand && (k == Tok::Slash || k == Tok::DoubleSlash || finder.StepStart(i) ||
                    (k == Tok::Name && finder.Is(i + 1, Tok::ColonColon)))) {
      const size_t end = finder.Path(i);
      // No step followed a double slash. Leaving here also guarantees end > i, which t[end - 1]
      // below relies on.
      if (end == i) return std::string();
      // A function that tells something of the path alone, such as count(//FORM), is shown
      // whole; not() and boolean() would only say what the check said.
      static const std::set<std::string> kTelling{"count", "sum", "string", "number", "string-length",
                                                  "normalize-space", "name", "local-name", "namespace-uri"};
      // The path must fill the parentheses alone. In count(//FORM) = 1 it starts at token 2 and
      // ends at 4, the closing parenthesis, so count(//FORM) is shown; for sum(//A | //B) an
      // operator stands at end, and only //A is shown.
      if (i >= 2 && finder.Is(i - 1, Tok::LParen) && finder.Is(i - 2, Tok::Name) && kTelling.count(t[i - 2].name) &&
          finder.Is(end, Tok::RParen))
        return expression.substr(t[i - 2].begin, t[end].end - t[i - 2].begin);
      return expression.substr(t[i].begin, t[end - 1].end - t[i].begin);
    }
    // After these an operand may begin; after a name or '*' that is no name test, too, as it is
    // an operator (and, or, div, mod, multiply).
    operand = k == Tok::At || k == Tok::ColonColon || k == Tok::LParen || k == Tok::LBracket || k == Tok::Comma ||
              k == Tok::Op || k == Tok::Slash || k == Tok::DoubleSlash || (!operand && (k == Tok::Name || k == Tok::Star));
    // A function's name is followed by its parenthesis, after which an operand begins.
  }
  return std::string();
}

void ChecksStartup() {
  // Local files can still be loaded after this, so a schema may include others that lie beside it.
  xmlInitParser();
  // Neither a document nor a schema makes the program reach out to the network.
  xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
  xmlSetStructuredErrorFunc(nullptr, OnStructuredError);
  xmlSetGenericErrorFunc(nullptr, OnGenericError);
  // The null tests let a repeated call keep the existing contexts. The XPath context starts
  // without a document; ContextFor supplies one before each use.
  if (!parser) parser = xmlNewParserCtxt();
  if (!xpath) xpath = xmlXPathNewContext(nullptr);
}

// --- ParsedAnswer ----------------------------------------------------------------------------------

ParsedAnswer::ParsedAnswer(const std::string& document) {
  Collect();
  // UTF-8 whatever the declaration says, taken as it is rather than through a converter.
  doc_ = parser ? xmlCtxtReadMemory(parser, document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_IGNORE_ENC)
                : nullptr;
  // WellFormed() goes by doc_ being null. When no parser could be made, nothing was reported and
  // the fallback text is kept.
  if (!doc_) parseError_ = Collected("not well-formed");
}

ParsedAnswer::~ParsedAnswer() {
  if (doc_) xmlFreeDoc(static_cast<xmlDocPtr>(doc_));
}

// --- XPathExpression -------------------------------------------------------------------------------

XPathExpression::~XPathExpression() {
  if (compiled_) xmlXPathFreeCompExpr(static_cast<xmlXPathCompExprPtr>(compiled_));
  if (shown_) xmlXPathFreeCompExpr(static_cast<xmlXPathCompExprPtr>(shown_));
}

// The in-class initializers have already set this object's pointers to null, so the swap leaves
// other empty and its destructor frees nothing.
XPathExpression::XPathExpression(XPathExpression&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former compiled expressions to other, whose destructor frees them;
// no pointer ends up with two owners.
XPathExpression& XPathExpression::operator=(XPathExpression&& other) noexcept {
  if (this != &other) {
    std::swap(text_, other.text_);
    std::swap(compiled_, other.compiled_);
    std::swap(shown_, other.shown_);
    std::swap(shownText_, other.shownText_);
  }
  return *this;
}

bool XPathExpression::Compile(const std::string& text, std::string* why) {
  text_ = text;
  Collect();
  auto* compiled = xmlXPathCompile(reinterpret_cast<const xmlChar*>(text.c_str()));
  if (!compiled) {
    *why = Collected("not a valid XPath expression");
    return false;
  }
  // Stored before the trial run, so that the destructor frees it even when the trial fails.
  compiled_ = compiled;
  // Unknown functions and variables and type errors show only when the expression runs.
  Collect();
  // On the trial document most paths select nothing, which is not an error; only an expression
  // that cannot run at all gives null.
  xmlXPathObjectPtr trial = xmlXPathCompiledEval(compiled, ContextFor(TrialDocument()));
  if (!trial) {
    *why = Collected("cannot be evaluated");
    return false;
  }
  xmlXPathFreeObject(trial);
  shownText_ = ShownPart(text);
  // Failing to compile the shown part does not fail Compile: the check works without it.
  // shownText_ is cleared then, so it is non-empty exactly when shown_ is set.
  if (!shownText_.empty()) shown_ = xmlXPathCompile(reinterpret_cast<const xmlChar*>(shownText_.c_str()));
  if (!shown_) shownText_.clear();
  return true;
}

CheckOutcome XPathExpression::Check(const ParsedAnswer& answer) const {
  CheckOutcome outcome;
  if (!answer.WellFormed()) {
    outcome.error = "not well-formed: " + answer.ParseError();
    return outcome;
  }
  xmlXPathContextPtr context = ContextFor(static_cast<xmlDocPtr>(answer.Doc()));
  Collect();
  // Gives 1 for true, 0 for false and a negative number when evaluating fails, which is reported
  // as an error rather than as a failed check.
  const int result = xmlXPathCompiledEvalToBoolean(static_cast<xmlXPathCompExprPtr>(compiled_), context);
  if (result < 0) {
    outcome.error = Collected("cannot be evaluated");
  } else {
    outcome.passed = result == 1;
    // The shown part is evaluated only for a failed check, on the context already set above. With
    // //A = 'x' and an A holding y, shown is //A and value is y.
    if (!outcome.passed && shown_) {
      outcome.shown = shownText_;
      if (xmlXPathObjectPtr value = xmlXPathCompiledEval(static_cast<xmlXPathCompExprPtr>(shown_), context)) {
        // Only a node-set can be absent: count(//FORM) without a FORM is the number 0, neither
        // absent nor quoted.
        outcome.absent = value->type == XPATH_NODESET && (!value->nodesetval || value->nodesetval->nodeNr == 0);
        outcome.quoted = value->type == XPATH_NODESET || value->type == XPATH_STRING;
        outcome.value = CastToString(value);
        xmlXPathFreeObject(value);
      } else {
        // Only the extra detail is lost here; the outcome is still a plain failed check without an
        // error.
        outcome.shown.clear();
      }
    }
  }
  return outcome;
}

// The void pointer keeps libxml2's types out of the header. StringValue and NumberValue cast it
// back and free the object.
void* XPathExpression::Evaluate(const ParsedAnswer& answer, std::string* why) const {
  if (!answer.WellFormed()) {
    *why = "not well-formed: " + answer.ParseError();
    return nullptr;
  }
  Collect();
  xmlXPathObjectPtr object =
      xmlXPathCompiledEval(static_cast<xmlXPathCompExprPtr>(compiled_), ContextFor(static_cast<xmlDocPtr>(answer.Doc())));
  if (!object) *why = Collected("cannot be evaluated");
  return object;
}

bool XPathExpression::StringValue(const ParsedAnswer& answer, std::string* value, std::string* why) const {
  auto* object = static_cast<xmlXPathObjectPtr>(Evaluate(answer, why));
  // Evaluate has filled *why by now, and *value is left as it was.
  if (!object) return false;
  *value = CastToString(object);
  xmlXPathFreeObject(object);
  return true;
}

bool XPathExpression::NumberValue(const ParsedAnswer& answer, Number* number, std::string* why) const {
  auto* object = static_cast<xmlXPathObjectPtr>(Evaluate(answer, why));
  if (!object) return false;
  *number = Number{};
  // An empty node-set would convert to NaN, just as text that is no number does, so it is told
  // apart before converting.
  if (object->type == XPATH_NODESET && (!object->nodesetval || object->nodesetval->nodeNr == 0)) {
    number->absent = true;
  } else {
    // Both come from the same object, so a caller can show what was not a number: 12 ms gives NaN
    // with the text 12 ms.
    number->value = xmlXPathCastToNumber(object);
    number->text = CastToString(object);
  }
  xmlXPathFreeObject(object);
  return true;
}

// --- Schema ----------------------------------------------------------------------------------------

Schema::~Schema() {
  // The validation context refers to the schema, so it goes first.
  if (valid_) xmlSchemaFreeValidCtxt(static_cast<xmlSchemaValidCtxtPtr>(valid_));
  if (schema_) xmlSchemaFree(static_cast<xmlSchemaPtr>(schema_));
}

bool Schema::Load(const std::string& path, std::string* why) {
  Collect();
  // This local parser, for schemas, hides the shared document parser of the same name.
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.c_str());
  if (!parser) {
    *why = Collected("cannot be read");
    return false;
  }
  // Sends the schema's errors to the same handler, so that Collected() below returns the first of
  // them.
  xmlSchemaSetParserStructuredErrors(parser, OnStructuredError, nullptr);
  xmlSchemaPtr schema = xmlSchemaParse(parser);
  xmlSchemaFreeParserCtxt(parser);
  if (!schema) {
    *why = Collected("not a schema");
    return false;
  }
  xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
  if (!valid) {
    xmlSchemaFree(schema);
    *why = "out of memory";
    return false;
  }
  xmlSchemaSetValidStructuredErrors(valid, OnStructuredError, nullptr);
  // Both fields are set only after every step has succeeded, so Loaded() can go by schema_ alone.
  schema_ = schema;
  valid_ = valid;
  return true;
}

bool Schema::Validate(const ParsedAnswer& answer, std::string* message) const {
  if (!answer.WellFormed()) {
    *message = "not well-formed: " + answer.ParseError();
    return false;
  }
  Collect();
  // Zero means valid, a positive result is the code of a validation error, and a negative one
  // means that the validator itself failed.
  const int result = xmlSchemaValidateDoc(static_cast<xmlSchemaValidCtxtPtr>(valid_), static_cast<xmlDocPtr>(answer.Doc()));
  if (result == 0) return true;
  *message = Collected(result < 0 ? "the validator failed" : "does not validate");
  return false;
}

std::string EscapeForXml(const std::string& text) {
  // An ampersand that already begins an entity is escaped again, so text must pass through here
  // only once. Reading stops at the first zero byte, and a failed allocation gives an empty
  // string.
  xmlChar* escaped = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str()));
  std::string out = escaped ? reinterpret_cast<const char*>(escaped) : "";
  xmlFree(escaped);
  return out;
}
