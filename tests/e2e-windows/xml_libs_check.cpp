// xml_libs_check.cpp -- the static libxml2 and yaml-cpp of korrin-exchange.exe as the Windows build
// links them: XPath expressions compiled and evaluated on an answer (booleans, and string values
// that must read as on Linux), XML Schema validation with a schema under a Cyrillic folder that
// includes a second file, scenario YAML with a parse error's line, and both libraries used from two
// threads at once. Runs under Wine: korrin-xml-libs-check.exe FOLDER, with FOLDER a scratch
// folder. Exit code 0 when all pass.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/win32/win32.h"

namespace {

// Runs a fixed series of checks on libxml2 and yaml-cpp and turns the number that failed into the
// exit code. Each check hands a verdict to Check, which prints a line and counts a failure here.
// The schema that CheckSchema loads is kept and passed to CheckThreads, so one parsed schema
// serves both threads while each validation has a context of its own. libxml2 is initialised
// before the first check and cleaned up after the threads are joined and the schema is freed. The
// count is a plain int, so Check is called from the main thread only.
int failures = 0;

// The detail is printed on a pass as well as on a failure. The flush after each line keeps the
// results already printed if a later library call crashes the process.
void Check(bool ok, const std::string& what, const std::string& detail = {}) {
  std::printf("%s  %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Both the XPath tables and the schema depend on this text: STATUS is 0, there are two FORM
// elements and no ERROR, and the same text must validate in CheckSchema. A change here has to be
// matched in both places.
const char kAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<RESPONSE>\n"
    "  <STATUS>0</STATUS>\n"
    "  <DEVICE><NAME>\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81\xD0\xB0</NAME><VERSION>2.4.1</VERSION></DEVICE>\n"  // "Касса"
    "  <FORMS><FORM ID=\"F-17\"/><FORM ID=\"F-18\"/></FORMS>\n"
    "</RESPONSE>\n";

// The first error a thread's libxml2 reported, with its line; libxml2 keeps the handler per thread.
struct FirstError {
  // Empty means that nothing has been reported yet; KeepFirst and the callers of Validate both
  // rely on that.
  std::string message;
  int line = 0;
};
// The data pointer must be a FirstError that outlives the registration. Later errors are ignored
// because they are often consequences of the first. The text is copied, since the error record
// belongs to libxml2, and its trailing newlines are cut so that a result stays on one line.
void KeepFirst(void* data, xmlErrorPtr error) {
  auto* first = static_cast<FirstError*>(data);
  if (first->message.empty() && error && error->message) {
    first->message = error->message;
    while (!first->message.empty() && first->message.back() == '\n') first->message.pop_back();
    first->line = error->line;
  }
}

// Returns null when the text is not well-formed, as recovery is not asked for. The caller frees
// the document.
xmlDocPtr Parse(const std::string& text) {
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", "UTF-8", XML_PARSE_NONET);
}

// The expression's value on the document as XPath's string() gives it; "!compile" when it does
// not compile.
std::string StringValue(xmlDocPtr doc, const char* expr) {
  xmlXPathCompExprPtr comp = xmlXPathCompile(reinterpret_cast<const xmlChar*>(expr));
  if (!comp) return "!compile";
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  xmlXPathObjectPtr value = xmlXPathCompiledEval(comp, ctx);
  // Stays as the result when the expression compiles but its evaluation gives no object.
  std::string out = "!eval";
  if (value) {
    // libxml2 does the conversion itself, so number formatting is tested too. The string is
    // allocated by the library, hence the copy into out before xmlFree.
    xmlChar* text = xmlXPathCastToString(value);
    out = reinterpret_cast<const char*>(text);
    xmlFree(text);
    xmlXPathFreeObject(value);
  }
  xmlXPathFreeContext(ctx);
  xmlXPathFreeCompExpr(comp);
  return out;
}

// 1 true, 0 false, -1 does not compile.
int BooleanValue(xmlDocPtr doc, const char* expr) {
  xmlXPathCompExprPtr comp = xmlXPathCompile(reinterpret_cast<const xmlChar*>(expr));
  if (!comp) return -1;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  // The library returns -1 for an evaluation error as well, so a -1 row in the table does not by
  // itself tell the two apart.
  const int result = xmlXPathCompiledEvalToBoolean(comp, ctx);
  xmlXPathFreeContext(ctx);
  xmlXPathFreeCompExpr(comp);
  return result;
}

bool Write(const std::string& path, const std::string& text) {
  int error = 0;
  return FileReplaceWhole(path, text.data(), text.size(), &error) == ReplaceOutcome::Replaced;
}

// Validates text against the schema; the validator's first message, empty when it validates.
FirstError Validate(xmlSchemaPtr schema, const std::string& text) {
  FirstError first;
  // The thread's handler covers parsing only and is removed before first goes out of scope. This
  // also clears a handler the caller had set, so Validate must not be called while another one is
  // needed. Validation errors reach the same record through the context's own handler below.
  xmlSetStructuredErrorFunc(&first, KeepFirst);
  xmlDocPtr doc = Parse(text);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
  xmlSchemaSetValidStructuredErrors(valid, KeepFirst, &first);
  const int result = doc ? xmlSchemaValidateDoc(valid, doc) : -1;
  xmlSchemaFreeValidCtxt(valid);
  xmlFreeDoc(doc);
  // Callers read an empty message as valid, so a failure that reported nothing must still leave
  // some text.
  if (result != 0 && first.message.empty()) first.message = "failed without a message";
  return first;
}

void CheckXPath() {
  xmlDocPtr doc = Parse(kAnswer);
  Check(doc != nullptr, "the answer parses");
  // A node-set compared with a number is true when some node's value equals it, so STATUS = 0
  // compares the text "0" as a number. An empty node-set is false, which makes
  // not(/RESPONSE/ERROR) true.
  const struct {
    const char* expr;
    int expected;
  } booleans[] = {
      {"/RESPONSE/STATUS = 0", 1},
      {"/RESPONSE/STATUS = 7", 0},
      {"count(/RESPONSE/FORMS/FORM) >= 2", 1},
      {"count(//FORM) > 2", 0},
      {"starts-with(/RESPONSE/DEVICE/VERSION, '2.')", 1},
      {"not(/RESPONSE/ERROR)", 1},
      {"/RESPONSE/DEVICE/NAME = '\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81\xD0\xB0'", 1},
      {"/RESPONSE/[", -1},
      {"count(", -1},
  };
  FirstError compileError;
  // Stays set for the whole table; the last two rows, which must not compile, are expected to fill
  // the record.
  xmlSetStructuredErrorFunc(&compileError, KeepFirst);
  for (const auto& row : booleans) {
    const int got = BooleanValue(doc, row.expr);
    Check(got == row.expected, std::string("boolean ") + row.expr, std::to_string(got));
  }
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  Check(!compileError.message.empty(), "an expression that does not compile reports why", compileError.message);

  // Captured values go into the next request: numbers must be written as on Linux.
  const struct {
    const char* expr;
    const char* expected;
  } strings[] = {
      {"string(/RESPONSE/FORMS/FORM[1]/@ID)", "F-17"},
      {"string(/RESPONSE/DEVICE/NAME)", "\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81\xD0\xB0"},
      {"count(//FORM) * 1.5", "3"},
      {"1 div 3", "0.333333333333333"},
      {"0.1 + 0.2", "0.3"},
      {"-0.5", "-0.5"},
      {"100000 * 100000", "1e+10"},
      {"0.000001", "1e-06"},
      {"123456789012345678901234567890", "1.23456789012346e+29"},
      {"2 div 0", "Infinity"},
      {"0 div 0", "NaN"},
  };
  for (const auto& row : strings) {
    const std::string got = StringValue(doc, row.expr);
    Check(got == row.expected, std::string("string ") + row.expr, "\"" + got + "\"");
  }
  xmlFreeDoc(doc);

  FirstError notWellFormed;
  xmlSetStructuredErrorFunc(&notWellFormed, KeepFirst);
  // The mismatched end tag stands on the third line, which is the line the check expects.
  xmlDocPtr broken = Parse("<RESPONSE>\n<STATUS>0</STATUS>\n</RESPONS>");
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  Check(broken == nullptr && notWellFormed.line == 3, "a document that is not well-formed fails, on its line",
        std::to_string(notWellFormed.line) + " " + notWellFormed.message);
  xmlFreeDoc(broken);
}

// Returns the loaded schema, which the caller must free, or null when it did not load.
xmlSchemaPtr CheckSchema(const std::string& scratch) {
  const std::string folder = scratch + "\\\xD0\xA1\xD1\x85\xD0\xB5\xD0\xBC\xD0\xB0";  // "Схема"
  // The result is not looked at: the folder may remain from an earlier run, and if it is really
  // missing the writes below fail.
  CreateDirectoryW(win32::WidePath(folder).c_str(), nullptr);
  const std::string main = folder + "\\\xD1\x83\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD1\x81\xD1\x82\xD0\xB2\xD0\xBE.xsd";  // "устройство.xsd"
  // The main schema names types.xsd by a relative path, so libxml2 has to build and open a second
  // path under the Cyrillic folder by itself.
  const bool written =
      Write(main,
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
            "  <xs:include schemaLocation=\"types.xsd\"/>\n"
            "  <xs:element name=\"RESPONSE\">\n"
            "    <xs:complexType><xs:sequence>\n"
            "      <xs:element name=\"STATUS\" type=\"status\"/>\n"
            "      <xs:element name=\"DEVICE\" minOccurs=\"0\"/>\n"
            "      <xs:element name=\"FORMS\" minOccurs=\"0\"/>\n"
            "    </xs:sequence></xs:complexType>\n"
            "  </xs:element>\n"
            "</xs:schema>\n") &&
      Write(folder + "\\types.xsd",
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
            "  <xs:simpleType name=\"status\"><xs:restriction base=\"xs:nonNegativeInteger\">\n"
            "    <xs:maxInclusive value=\"99\"/></xs:restriction></xs:simpleType>\n"
            "</xs:schema>\n") &&
      Write(folder + "\\not-a-schema.xsd", "<schema>nothing</schema>\n");
  Check(written, "the schema files are written");

  FirstError loadError;
  xmlSetStructuredErrorFunc(&loadError, KeepFirst);
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(main.c_str());
  xmlSchemaPtr schema = xmlSchemaParse(parser);
  xmlSchemaFreeParserCtxt(parser);
  Check(schema != nullptr, "a schema under a Cyrillic folder loads with the file it includes", loadError.message);

  // KeepFirst keeps only the first message, so one left from the load above would hide the reason
  // for this one.
  loadError = {};
  parser = xmlSchemaNewParserCtxt((folder + "\\not-a-schema.xsd").c_str());
  xmlSchemaPtr bad = xmlSchemaParse(parser);
  xmlSchemaFreeParserCtxt(parser);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  Check(bad == nullptr && !loadError.message.empty(), "a file that is no schema does not load", loadError.message);
  xmlSchemaFree(bad);
  // The validations below need a schema. CheckThreads copes with null by counting two wrong
  // results per round, 800 in all.
  if (!schema) return nullptr;

  const FirstError pass = Validate(schema, kAnswer);
  Check(pass.message.empty(), "the answer validates", pass.message);
  const FirstError fail = Validate(schema, "<RESPONSE>\n  <STATUS>0</STATUS>\n  <ERROR/>\n</RESPONSE>");
  Check(fail.line == 3 && fail.message.find("ERROR") != std::string::npos,
        "an unexpected element fails with its line and name", std::to_string(fail.line) + " " + fail.message);
  // 700 is a valid nonNegativeInteger and breaks only the limit of 99, which is defined in
  // types.xsd; the failure proves that the included type is in force.
  const FirstError range = Validate(schema, "<RESPONSE><STATUS>700</STATUS></RESPONSE>");
  Check(range.message.find("700") != std::string::npos, "a value outside the included type fails", range.message);
  return schema;
}

void CheckYaml() {
  const std::string scenario =
      "connect: 127.0.0.1:4001\n"
      "tls: {protocol: TLS12, ca: ca.pem}\n"
      "timeout: 5000\n"
      "steps:\n"
      "  - name: \xD1\x81\xD1\x82\xD0\xB0\xD1\x82\xD1\x83\xD1\x81\n"  // "статус"
      "    send: status.xml\n"
      "    checks:\n"
      "      - /RESPONSE/STATUS = 0\n"
      "      - count(/RESPONSE/FORMS/FORM) >= 1\n"
      "    capture:\n"
      "      form: string(/RESPONSE/FORMS/FORM[1]/@ID)\n"
      "  - name: print\n"
      "    send: print.xml\n"
      "    checks: [/RESPONSE/STATUS = 0]\n";
  // A missing key or a failed conversion throws from as(), which becomes one failed check instead
  // of ending the program.
  try {
    const YAML::Node root = YAML::Load(scenario);
    const YAML::Node steps = root["steps"];
    Check(root["connect"].as<std::string>() == "127.0.0.1:4001" && root["timeout"].as<int>() == 5000 &&
              root["tls"]["protocol"].as<std::string>() == "TLS12",
          "a scenario's top-level keys read");
    Check(steps.IsSequence() && steps.size() == 2 &&
              steps[0]["name"].as<std::string>() == "\xD1\x81\xD1\x82\xD0\xB0\xD1\x82\xD1\x83\xD1\x81" &&
              steps[0]["checks"][1].as<std::string>() == "count(/RESPONSE/FORMS/FORM) >= 1" &&
              steps[0]["capture"]["form"].as<std::string>() == "string(/RESPONSE/FORMS/FORM[1]/@ID)" &&
              steps[1]["checks"][0].as<std::string>() == "/RESPONSE/STATUS = 0",
          "its steps, checks and captures read, Cyrillic included");
  } catch (const std::exception& e) {
    Check(false, "the scenario loads", e.what());
  }
  try {
    // The bracket opens on the fourth line, index 3, and the parser may notice the missing end
    // there or later, hence the >= 3 below.
    YAML::Load("connect: 127.0.0.1:4001\nsteps:\n  - send: a.xml\n    checks: [unclosed\n");
    Check(false, "a scenario that does not parse throws");
  } catch (const YAML::ParserException& e) {
    // yaml-cpp counts lines from 0.
    Check(e.mark.line >= 3, "a scenario that does not parse throws with its line",
          std::to_string(e.mark.line + 1) + " " + e.msg);
  }
}

// Both libraries from two threads at once, as a run's threads may use them.
void CheckThreads(xmlSchemaPtr schema) {
  // Both threads add to this; Check is called only after the joins, because its own counter is not
  // atomic.
  std::atomic<int> wrong{0};
  auto work = [&](int seed) {
    for (int i = 0; i < 200; ++i) {
      // Values run from 0 to 49, within the schema's limit of 99. Seed 1 starts at 7 and seed 2 at
      // 14, so the threads work on different texts in the same round.
      const std::string status = std::to_string((seed * 7 + i) % 50);
      const std::string text = "<RESPONSE><STATUS>" + status + "</STATUS></RESPONSE>";
      xmlDocPtr doc = Parse(text);
      if (StringValue(doc, "/RESPONSE/STATUS * 2") != std::to_string(std::stoi(status) * 2)) ++wrong;
      xmlFreeDoc(doc);
      if (!schema || !Validate(schema, text).message.empty()) ++wrong;
      // A status such as "7x" is no integer, so here an empty message is the wrong result.
      if (!schema || Validate(schema, "<RESPONSE><STATUS>" + status + "x</STATUS></RESPONSE>").message.empty()) ++wrong;
      if (YAML::Load("value: " + status)["value"].as<std::string>() != status) ++wrong;
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  // 1600 is 2 threads by 200 rounds by 4 checks.
  Check(wrong == 0, "XPath, validation and YAML in two threads at once", std::to_string(wrong) + " wrong of 1600");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korrin-xml-libs-check FOLDER\n");
    return 2;
  }
  // Done before any thread exists, so that libxml2's global set-up is not left to two threads at
  // once.
  xmlInitParser();
  CheckXPath();
  xmlSchemaPtr schema = CheckSchema(argv[1]);
  CheckYaml();
  CheckThreads(schema);
  xmlSchemaFree(schema);
  // Releases the library's global state, so it must follow the last use of libxml2, including the
  // freeing of the schema.
  xmlCleanupParser();
  std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
