// html_report.h -- the HTML report: one file, whole in itself (its charting library embedded, no
// request to the network), for a run (single, repeated or a station's) or for the results
// store over a span of days. Written whole under a temporary name, then renamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/results.h"

// One answer of a load run: when it came (seconds from the run's start) and its latency.
struct AnswerPoint {
  float atSeconds = 0;
  float latencyMs = 0;
};

// What a run's report shows.
struct RunReport {
  RunRow run;
  std::string target;             // "127.0.0.1:7000", "listen 7000", or the units' source
  bool station = false;           // a station run: the units table, the yield, the histograms
  bool load = false;              // a --repeat run: latency over time, percentiles, answers per second
  // A single run's one unit, or a station's units, in the order they ended. A single run's
  // steps are its rounds' steps.
  std::vector<UnitRow> units;
  std::vector<AnswerPoint> answers;  // of a load run, in arrival order
  uint64_t answersCount = 0;         // every answer received (answers may be fewer if memory ran short)
};

// What the store's report shows: every stored unit result of the span.
struct StoreReport {
  std::string target;             // the store, as shown (no password)
  std::string since, until, scenario;  // the span and filter asked for; empty: none
  std::vector<RunRow> runs;
  std::vector<UnitRow> units;     // with their steps and measurements
  std::vector<std::string> unitRunIds;  // units[i]'s run id
};

// Writes the report. False with *why (one line) when it cannot be written; an older file at the
// path then stays as it was.
bool WriteRunReport(const std::string& path, const RunReport& report, std::string* why);
bool WriteStoreReport(const std::string& path, const StoreReport& report, std::string* why);

// --- The page's parts: html_report.cpp writes the page, html_charts.cpp its charts -----------
namespace html_page {

// Text that HTML and JSON can carry: bytes that are not UTF-8 and control characters other than
// tab and line ends become U+FFFD.
std::string Utf8Safe(std::string_view text);
// Text for an HTML element or a quoted attribute: Utf8Safe, with & < > " ' as references.
std::string Escape(std::string_view text);
// A JSON string that is safe inside a script element (no "<", ">" or "&" as such).
std::string JsonString(std::string_view text);
// A JSON number with so many significant digits; null when not finite.
std::string JsonNumber(double value, int digits = 6);
std::string JsonNumber(const std::optional<double>& value, int digits = 6);
// A JSON array of numbers, and an object's member ("name":json).
std::string JsonArray(const std::vector<double>& values, int digits = 6);
std::string JsonMember(const char* name, const std::string& json);
// A number for people: "4.61", "1.2e-07", with so many significant digits at most.
std::string Figure(double value, int digits = 4);

// The charts of a page: each a canvas in the page and an entry in the page's data, which the
// page's script draws.
class Charts {
 public:
  // The canvas of a chart drawn from data (the members of a JSON object, without braces; "kind"
  // names the drawing), labelled with what it shows; css is the size's class ("", "small", "tall").
  std::string Add(const std::string& data, const std::string& label, const char* css = "");
  // Every chart's entry, as a JSON array.
  std::string Json() const { return "[" + entries_ + "]"; }
  int Count() const { return count_; }

 private:
  std::string entries_;
  int count_ = 0;
};

// The names of a unit's steps (one per row of its steps) as the page shows them: a name that
// comes again within a round is a step of its own, with its place after it ("status.xml (2)").
std::vector<std::string> StepNames(const UnitRow& unit);

// The counts of each outcome among some results.
struct OutcomeCounts {
  uint64_t passed = 0, failed = 0, missing = 0, error = 0, skipped = 0;
  void Add(const std::string& outcome);
  uint64_t Total() const { return passed + failed + missing + error + skipped; }
};

// A load run's section: its latency over time, the latency's percentiles and the answers per
// second, reduced to some thousand points.
std::string LoadSection(const RunReport& report, Charts* charts);

// How a page shows its measurements: a single run draws each value against its limits; a
// station draws each measurement's histogram with its Cpk; the store adds the trend over time.
enum class MeasureView { Run, Station, Store };
std::string MeasureSection(const std::vector<UnitRow>& units, MeasureView view, Charts* charts);

// The yield of some unit results: its figure and a chart of the outcomes.
std::string YieldSection(const OutcomeCounts& counts, Charts* charts);
// The store's charts over its span: the yield per day, the failures by step and by check.
std::string StoreTrendSection(const StoreReport& report, Charts* charts);

// The page's own script (the charts, the tables' sorting and filters) and the charting library.
std::string_view PageScript();
std::string_view ChartLibrary();
// The SHA-256 of each, in base64, for the page's Content-Security-Policy.
std::string PageScriptHash();
std::string ChartLibraryHash();

}  // namespace html_page
