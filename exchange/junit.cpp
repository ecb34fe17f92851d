// junit.cpp -- the JUnit XML report of a test run, written with libxml2's text writer.
#include <libxml/xmlIO.h>
#include <libxml/xmlwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "exchange/exchange.h"
#include "exchange/report.h"

namespace {

// Text that XML 1.0 can carry: bytes that are not UTF-8 and control characters other than tab
// and line ends become U+FFFD, so that a device's odd bytes in a message never spoil the report.
std::string XmlSafe(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        out += kReplacement;
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length is checked against the end first, so a sequence cut off at the end of the text is
    // refused before its continuation bytes are read.
    bool valid = length > 0 && i + static_cast<size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 0xC0) == 0x80;
    if (valid && length == 3) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
      // EF BF BD, the replacement character itself, passes; EF BF BE and EF BF BF are well-formed
      // UTF-8 but XML 1.0 does not allow them.
      if (valid && c == 0xEF && c1 == 0xBF) valid = static_cast<unsigned char>(text[i + 2]) < 0xBE;  // U+FFFE/F
    }
    if (valid && length == 4) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      // F0 with a second byte below 90 is an overlong form; F4 with 90 or more lies beyond
      // U+10FFFF.
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (valid) {
      out.append(text, i, static_cast<size_t>(length));
      i += static_cast<size_t>(length);
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Only the pointer's type changes and nothing is copied, so the text must outlive the libxml2 call
// it is passed to.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// libxml2's write callback: the byte count on success, a negative number on failure. The context
// is the handle's own value, not a pointer to a variable holding it.
int WriteToFile(void* context, const char* buffer, int length) {
  const auto file = reinterpret_cast<FileHandle>(context);
  return FileWriteAll(file, buffer, static_cast<size_t>(length)) ? length : -1;
}

// A text writer onto an open file; the file stays open when the writer goes.
xmlTextWriterPtr WriterOn(FileHandle file) {
  xmlOutputBufferPtr out = xmlOutputBufferCreateIO(WriteToFile, nullptr, reinterpret_cast<void*>(file), nullptr);
  if (!out) return nullptr;
  xmlTextWriterPtr writer = xmlNewTextWriter(out);
  // Once made, the writer owns the buffer and frees it; only when making it fails must the buffer
  // be closed here.
  if (!writer) xmlOutputBufferClose(out);
  return writer;
}

// XmlSafe handles what XML cannot carry at all; libxml2 escapes quotes, & and < itself.
bool Attribute(xmlTextWriterPtr w, const char* name, const std::string& value) {
  return xmlTextWriterWriteAttribute(w, X(name), X(XmlSafe(value).c_str())) >= 0;
}

// Three decimals, with negative durations shown as zero: 2.5 gives "2.500" and -0.2 gives "0.000".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
  return text;
}

}  // namespace

// The writer goes first, since freeing it may still push buffered bytes into the spool file, which
// RemoveSpool then closes and deletes. After Finish both are already gone and this does nothing.
JUnitReport::~JUnitReport() {
  if (writer_) xmlFreeTextWriter(static_cast<xmlTextWriterPtr>(writer_));
  writer_ = nullptr;
  RemoveSpool();
}

// Can be called in any state and more than once: the handle and the name are reset as they are
// released. A failed deletion is ignored.
void JUnitReport::RemoveSpool() {
  if (spoolFile_ != kNoFile) FileClose(spoolFile_);
  spoolFile_ = kNoFile;
  if (!spool_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(PathOf(spool_), ignored);
    spool_.clear();
  }
}

bool JUnitReport::Open(const std::string& path, const std::string& suite, std::string* why) {
  path_ = path;
  suite_ = suite;
  // The first 19 characters are the length of "2024-05-01T12:34:56", so fractions and any zone
  // suffix are dropped.
  started_ = IsoTime(std::chrono::system_clock::now()).substr(0, 19);
  // The spool lives beside the report, so that a folder that cannot take the report shows now.
  const std::filesystem::path target = PathOf(path);
  // A bare name such as "report.xml" has no parent path, so the current folder stands in.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  spool_ = Utf8Of(folder / PathOf(".korrin-junit-" + UniqueToken() + ".tmp"));
  int error = 0;
  spoolFile_ = OpenForWriting(spool_, &error);
  if (spoolFile_ == kNoFile) {
    // With the name cleared, RemoveSpool will not try to delete a file that was never opened.
    spool_.clear();
    *why = "cannot write in its folder (error " + std::to_string(error) + ")";
    return false;
  }
  writer_ = WriterOn(spoolFile_);
  if (!writer_) {
    RemoveSpool();
    *why = "out of memory";
    return false;
  }
  return true;
}

// Appends one testcase element to the spool, which holds only these elements and no root; Finish
// wraps them. A case gets one outcome at most, in the order skipped, error, failure: one with both
// a skip reason and failures counts as skipped only. A case with none of them has passed.
bool JUnitReport::Add(const CaseResult& result) {
  if (!writer_) return false;
  auto* w = static_cast<xmlTextWriterPtr>(writer_);
  ++tests_;
  seconds_ += result.seconds;
  bool ok = xmlTextWriterWriteRaw(w, X("\n    ")) >= 0 && xmlTextWriterStartElement(w, X("testcase")) >= 0 &&
            Attribute(w, "name", result.name) && Attribute(w, "classname", suite_) &&
            Attribute(w, "time", Seconds(result.seconds));
  // The properties element is left out altogether when there is nothing to put in it.
  if (ok && !result.properties.empty()) {
    ok = xmlTextWriterStartElement(w, X("properties")) >= 0;
    for (const auto& [name, value] : result.properties)
      ok = ok && xmlTextWriterStartElement(w, X("property")) >= 0 && Attribute(w, "name", name) &&
           Attribute(w, "value", value) && xmlTextWriterEndElement(w) >= 0;
    ok = ok && xmlTextWriterEndElement(w) >= 0;
  }
  if (ok && !result.skipped.empty()) {
    ++skipped_;
    ok = xmlTextWriterStartElement(w, X("skipped")) >= 0 && Attribute(w, "message", result.skipped) &&
         xmlTextWriterEndElement(w) >= 0;
  } else if (ok && !result.error.empty()) {
    ++errors_;
    ok = xmlTextWriterStartElement(w, X("error")) >= 0 && Attribute(w, "message", result.error) &&
         Attribute(w, "type", "setup") && xmlTextWriterWriteString(w, X(XmlSafe(result.error).c_str())) >= 0 &&
         xmlTextWriterEndElement(w) >= 0;
  } else if (ok && !result.failures.empty()) {
    ++failures_;
    // The message attribute carries just the first failure, while the element's text lists them
    // all, one per line.
    std::string body;
    for (const std::string& line : result.failures) body += line + "\n";
    // Why, as a CI view shows it: the request that went out and what the device answered.
    if (!result.request.empty()) body += "\nrequest sent:\n" + result.request + "\n";
    if (!result.answer.empty()) body += "\nanswer received:\n" + result.answer + "\n";
    ok = xmlTextWriterStartElement(w, X("failure")) >= 0 && Attribute(w, "message", result.failures.front()) &&
         Attribute(w, "type", result.failureType.empty() ? "check" : result.failureType) &&
         xmlTextWriterWriteString(w, X(XmlSafe(body).c_str())) >= 0 && xmlTextWriterEndElement(w) >= 0;
  }
  ok = ok && xmlTextWriterEndElement(w) >= 0;
  // The mark stays set: after one case fails to write, Finish gives up the whole report, as the
  // spool may end in the middle of an element.
  if (!ok) failed_ = true;
  return ok;
}

// Turns the spool into the report: flush and close it, reopen it for reading, then write the root
// elements with the cases copied between them. The writer is gone afterwards, so later calls to
// Add or Finish return false.
bool JUnitReport::Finish(std::string* why) {
  if (!writer_) {
    *why = "was not started";
    return false;
  }
  // Everything spooled reaches the file.
  const bool spooled = xmlTextWriterFlush(static_cast<xmlTextWriterPtr>(writer_)) >= 0 && !failed_;
  // Freed before the file is closed, because the writer still writes through that handle.
  xmlFreeTextWriter(static_cast<xmlTextWriterPtr>(writer_));
  writer_ = nullptr;
  FileClose(spoolFile_);
  spoolFile_ = kNoFile;
  if (!spooled) {
    RemoveSpool();
    *why = "cannot write its cases (the disk may be full)";
    return false;
  }
  int error = 0;
  const FileHandle spool = OpenRegularForReading(spool_, &error);
  uint64_t size = 0;
  if (spool == kNoFile || !FileSize(spool, &size)) {
    if (spool != kNoFile) FileClose(spool);
    RemoveSpool();
    *why = "cannot read its cases back (error " + std::to_string(error) + ")";
    return false;
  }
  // The totals are attributes of the opening tags, which come ahead of the cases, yet are known
  // only after the last case. This is why the cases are spooled first.
  const std::string tests = std::to_string(tests_), failures = std::to_string(failures_),
                    errors = std::to_string(errors_), skipped = std::to_string(skipped_), time = Seconds(seconds_);
  const auto write = [&](FileHandle file) {
    xmlTextWriterPtr w = WriterOn(file);
    if (!w) return false;
    bool ok = xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr) >= 0 &&
              xmlTextWriterStartElement(w, X("testsuites")) >= 0 && Attribute(w, "name", suite_) &&
              Attribute(w, "tests", tests) && Attribute(w, "failures", failures) && Attribute(w, "errors", errors) &&
              Attribute(w, "time", time) && xmlTextWriterWriteRaw(w, X("\n  ")) >= 0 &&
              xmlTextWriterStartElement(w, X("testsuite")) >= 0 && Attribute(w, "name", suite_) &&
              Attribute(w, "tests", tests) && Attribute(w, "failures", failures) && Attribute(w, "errors", errors) &&
              Attribute(w, "skipped", skipped) && Attribute(w, "time", time) && Attribute(w, "timestamp", started_);
    // The cases, as spooled, in pieces.
    std::string piece(64 * 1024, '\0');
    // Copies by the size taken above, at most 64 KiB at a time: 150000 bytes go as 65536, 65536
    // and 18928. They are written raw because they are finished markup, which would otherwise be
    // escaped a second time.
    for (uint64_t left = size; ok && left > 0;) {
      const size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
      int readError = 0;
      ok = FileReadExactly(spool, piece.data(), n, &readError) &&
           xmlTextWriterWriteRawLen(w, X(piece.data()), static_cast<int>(n)) >= 0;
      left -= n;
    }
    ok = ok && xmlTextWriterWriteRaw(w, X("\n  ")) >= 0 && xmlTextWriterEndElement(w) >= 0 &&
         xmlTextWriterWriteRaw(w, X("\n")) >= 0 && xmlTextWriterEndElement(w) >= 0 &&
         xmlTextWriterEndDocument(w) >= 0;
    // The flush comes first in the expression so that it runs even after an earlier failure, and
    // its own failure counts too: buffered bytes may meet a full disk only here.
    ok = xmlTextWriterFlush(w) >= 0 && ok;
    xmlFreeTextWriter(w);
    return ok;
  };
  const ReplaceOutcome outcome = FileReplaceWith(path_, write, &error);
  // The spool is closed and deleted whether or not the report was written, so a failed Finish
  // cannot be retried.
  FileClose(spool);
  RemoveSpool();
  if (outcome != ReplaceOutcome::Replaced) {
    *why = outcome == ReplaceOutcome::CannotCreate ? "cannot be made (error " + std::to_string(error) + ")"
                                                    : "cannot be written (error " + std::to_string(error) + ")";
    return false;
  }
  return true;
}
