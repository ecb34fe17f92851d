// checks.h -- what korrin-exchange asks of an answer: XPath 1.0 checks and captures and an XML
// Schema, evaluated with libxml2 on the answer as received. Used on the main thread only; the
// console's own parsing never sees libxml2.
#pragma once

#include <memory>
#include <string>

// Sets libxml2 up for the run: no network for anything it loads, its messages kept rather than
// printed. Call once before anything else here.
void ChecksStartup();

// An answer parsed once for all the checks, captures and the schema that look at it.
class ParsedAnswer {
 public:
  // Parses the document (UTF-8 whatever its declaration says). A document that is not
  // well-formed keeps the parser's message.
  explicit ParsedAnswer(const std::string& document);
  ~ParsedAnswer();
  ParsedAnswer(const ParsedAnswer&) = delete;
  ParsedAnswer& operator=(const ParsedAnswer&) = delete;

  bool WellFormed() const { return doc_ != nullptr; }
  // "line 3: Opening and ending tag mismatch: A line 2 and B" for a document that is not.
  const std::string& ParseError() const { return parseError_; }
  void* Doc() const { return doc_; }  // the xmlDoc

 private:
  void* doc_ = nullptr;
  std::string parseError_;
};

// What a check found.
struct CheckOutcome {
  bool passed = false;
  // What the device said, for the failure line: the first location path in the expression (or
  // the function call that takes it alone) and its value. Empty shown when there is none.
  std::string shown;
  std::string value;   // its string value
  bool absent = false; // the path selected nothing
  bool quoted = true;  // a string or node-set (quoted), not a number or boolean
  std::string error;   // the answer is not well-formed, or evaluating failed: why
};

// One XPath 1.0 expression, compiled once.
class XPathExpression {
 public:
  XPathExpression() = default;
  ~XPathExpression();
  XPathExpression(XPathExpression&& other) noexcept;
  XPathExpression& operator=(XPathExpression&& other) noexcept;
  XPathExpression(const XPathExpression&) = delete;
  XPathExpression& operator=(const XPathExpression&) = delete;

  // Compiles the text and tries it on an empty document, so that an unknown function, a
  // variable or a type error shows before anything connects. False with *why.
  bool Compile(const std::string& text, std::string* why);
  const std::string& Text() const { return text_; }

  // The expression as a boolean by XPath's rules, with what the device said.
  CheckOutcome Check(const ParsedAnswer& answer) const;
  // The expression as a string by XPath's rules. False with *why when the answer is not
  // well-formed or evaluating fails.
  bool StringValue(const ParsedAnswer& answer, std::string* value, std::string* why) const;
  // The expression as a number by XPath's rules, for a measurement: absent when it is a path
  // that selects nothing; else the number (NaN when the text is not one) and the text it came
  // from. False with *why when the answer is not well-formed or evaluating fails.
  struct Number {
    bool absent = false;
    double value = 0;
    std::string text;
  };
  bool NumberValue(const ParsedAnswer& answer, Number* number, std::string* why) const;

 private:
  // The expression evaluated on the answer: an xmlXPathObject to free, or null with *why.
  void* Evaluate(const ParsedAnswer& answer, std::string* why) const;

  std::string text_;
  void* compiled_ = nullptr;  // xmlXPathCompExpr
  void* shown_ = nullptr;     // the part shown beside a failure, compiled; null when none
  std::string shownText_;
};

// The part of an XPath expression that a failure line shows: the first location path in it, or
// the call of a function that takes that path as its only argument. Empty when there is none.
std::string ShownPart(const std::string& expression);

// An XML Schema (.xsd) that every answer is validated against.
class Schema {
 public:
  Schema() = default;
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // Loads the schema. False with *why (the first message, with its line) when it does not load.
  bool Load(const std::string& path, std::string* why);
  bool Loaded() const { return schema_ != nullptr; }
  // True when the answer validates; else *message is the validator's first message ("line 4:
  // Element 'STATUS': ...") or the parser's for a document that is not well-formed.
  bool Validate(const ParsedAnswer& answer, std::string* message) const;

 private:
  void* schema_ = nullptr;  // xmlSchema
  void* valid_ = nullptr;   // xmlSchemaValidCtxt, reused for every answer
};

// Text with &, <, >, " and carriage returns escaped for XML (a line feed stays as it is), for a
// captured value put into a request.
std::string EscapeForXml(const std::string& text);
