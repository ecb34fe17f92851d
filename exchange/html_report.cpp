// html_report.cpp -- the HTML report of a run or of the results store: one page, whole in itself.
// The page holds its style, its charting library, its data and its script, and its
// Content-Security-Policy forbids every request, so that it opens anywhere and reaches nothing.
// Everything that comes from a device, a file or the command line is escaped; the tables read
// without scripts, which only draw the charts and sort and filter the tables.
#include "exchange/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "exchange/exchange.h"
#include "platform/files.h"

using namespace html_page;

// Copies text as UTF-8 that a browser can decode, byte by byte or one whole sequence at a time.
// Each byte that starts no valid sequence becomes U+FFFD and the scan moves on by that one byte,
// so C3 followed by "(" gives one replacement and keeps the "(". Control characters other than
// tab, line feed and carriage return are replaced too. The result passes through unchanged if it
// is cleaned again. Empty input gives an empty string.
std::string html_page::Utf8Safe(std::string_view text) {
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
    // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start one: a
    // stray continuation byte, C0 or C1 (which could only begin overlong forms), or F5 and above.
    const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length test comes before any following byte is read, so a sequence cut off at the end of
    // the text is refused without reading past it.
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // A valid sequence is at least two bytes long here, so text[i + 1] exists. The second byte
    // alone is enough to settle the range checks below.
    const unsigned char c1 = valid ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (valid && length == 3) valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    // F0 needs a second byte of 90 or more, otherwise the form is overlong. F4 needs one below 90,
    // otherwise the value passes U+10FFFF, the end of Unicode.
    if (valid && length == 4) valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

namespace {

// Failures shown in full; the rest are counted. Each text is cut to a number of bytes as the page
// holds it (escaped), so that 200 failures take at most about 3 MB of a page whatever the device
// answered, and a table row about 1 kB.
constexpr size_t kFailuresInFull = 200;
// The limits of one failure add up to 500 + 2000 + 4000 + 8000 = 14500 bytes, and 200 of them to
// about 2.9 MB. Raising any of these, or kFailuresInFull, raises the size a page can reach.
constexpr size_t kLineShown = 500;      // a failure's first line, in its summary
constexpr size_t kLinesShown = 2000;    // all its lines
constexpr size_t kRequestShown = 4000;  // the request sent
constexpr size_t kAnswerShown = 8000;   // the answer
// A row of the units table holds up to four texts of this size and one reason, so 4 * 120 + 400 =
// 880 bytes before its markup.
constexpr size_t kNameShown = 120;      // a unit's names and address, a step's name
constexpr size_t kReasonShown = 400;    // a unit's reason
constexpr size_t kCommandShown = 4000;  // the command line
// Bars of a "failures by" chart; the rest are summed in one.
constexpr size_t kTopBars = 20;

// Takes HTML, not text: the caller escapes whatever came from outside. The numeric class aligns
// the cell to the right.
std::string Cell(const std::string& html, bool numeric = false) {
  return std::string(numeric ? "<td class=\"n\">" : "<td>") + html + "</td>";
}

// Escape, cut where the escaped text would pass most bytes (at a character's start), with what
// was left out said.
std::string EscapeWithin(std::string_view text, size_t most, bool sayRest = false) {
  // Cleaning comes first, so the loop can rely on whole characters, and the count of bytes left
  // out refers to this cleaned text rather than to the raw input.
  const std::string safe = Utf8Safe(text);
  std::string out;
  size_t i = 0;
  for (; i < safe.size(); ++i) {
    const char c = safe[i];
    const char* entity = c == '&'    ? "&amp;"
                         : c == '<'  ? "&lt;"
                         : c == '>'  ? "&gt;"
                         : c == '"'  ? "&quot;"
                         : c == '\'' ? "&#39;"
                                     : nullptr;  // the others stand for themselves
    // The limit is measured on the escaped length, because one input byte can grow to six. With
    // most = 4, "a<b" gives "a" and then stops, since 1 + 4 for "&lt;" would be 5.
    const size_t length = entity ? std::char_traits<char>::length(entity) : 1;
    // The cut is made only before a byte that is not a continuation byte, so a character already
    // begun is finished even if that passes the limit by up to three bytes. The ellipsis or the
    // note on the rest is added on top of the limit as well.
    if (out.size() + length > most && (static_cast<unsigned char>(c) & 0xC0) != 0x80) break;
    if (entity)
      out += entity;
    else
      out += c;
  }
  if (i < safe.size()) out += sayRest ? "\n… (" + std::to_string(safe.size() - i) + " more bytes)" : "…";
  return out;
}

}  // namespace

// With npos as the limit the cut cannot happen, so this is the full escape. It covers both quote
// characters, so the result fits in element text and in quoted attribute values.
std::string html_page::Escape(std::string_view text) { return EscapeWithin(text, std::string::npos); }

namespace {

// An XML text one element to a line, indented by its depth, where only white space stood between
// two tags; all else is kept as it came. A text that does not nest as XML stays as it is.
std::string IndentXml(const std::string& text) {
  // Requests and answers that hold no markup at all pass through unchanged.
  if (text.find('<') == std::string::npos) return text;
  std::string out;
  // The text is read as alternating runs of tags and of the characters between them. For
  // <a><b>1</b></a> the output is <a>, then <b>1</b> indented by two spaces, then </a> at the
  // margin: the text inside b clears afterTag, so its closing tag stays on the same line.
  int depth = 0;
  bool afterTag = false, afterOpen = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '<') {
      const size_t next = std::min(text.find('<', i), text.size());
      // A run is blank when its first character other than white space lies at or beyond the next
      // tag. find_first_not_of gives npos when there is none, which also compares as beyond.
      const bool blank = text.find_first_not_of(" \t\r\n", i) >= next;
      if (!blank || (!afterTag && !out.empty())) {
        out.append(text, i, next - i);
        // Once real text has come, a line break before the next tag would alter the content, so
        // both flags are cleared to suppress it.
        afterTag = afterOpen = false;
      }
      i = next;
      continue;
    }
    // Comments and CDATA sections are taken whole up to their own terminators, since a ">" inside
    // them does not end them.
    const char* ending = text.compare(i, 4, "<!--") == 0 ? "-->" : text.compare(i, 9, "<![CDATA[") == 0 ? "]]>" : ">";
    const size_t end = text.find(ending, i);
    // A construct that is not closed, as in an answer cut off midway, gives back the original text
    // and drops what was built so far.
    if (end == std::string::npos) return text;
    const size_t length = end + std::char_traits<char>::length(ending) - i;
    const bool closing = text[i + 1] == '/', notElement = text[i + 1] == '?' || text[i + 1] == '!';
    // An end was found above, so the construct has at least two characters and the index length -
    // 2 stays within it. A "/" there marks an element that closes itself and adds no depth.
    const bool empty = !notElement && text[i + length - 2] == '/';
    // The depth drops before the line is written, so a closing tag lines up with its opening one.
    // A closing tag without an opening one makes the depth negative and returns the text as it
    // came; this also keeps the cast to size_t below from seeing a negative number.
    if (closing && --depth < 0) return text;
    // An element with nothing between its tags stays on one line, because afterOpen is still set
    // when its closing tag arrives.
    if (afterTag && !(closing && afterOpen)) out += "\n" + std::string(static_cast<size_t>(depth) * 2, ' ');
    out.append(text, i, length);
    if (!closing && !notElement && !empty) ++depth;
    afterTag = true;
    afterOpen = !closing && !notElement && !empty;
    i += length;
  }
  return out;
}

// From a minute up, a reading in hours, minutes and seconds follows the plain figure. Rounding to
// whole seconds comes before the split, so no part can show 60: 3725.4 s becomes 3725 and reads 1
// h 02 min 05 s.
std::string Duration(double seconds) {
  std::string text = Figure(seconds, seconds < 10 ? 3 : 5) + " s";
  if (seconds >= 60) {
    const long long s = std::llround(seconds);
    char human[48];
    std::snprintf(human, sizeof human, " (%lld h %02lld min %02lld s)", s / 3600, s / 60 % 60, s % 60);
    text += human;
  }
  return text;
}

// A status outside these cases gives an empty text, and the page then shows the number alone.
std::string ExitMeaning(int status) {
  switch (status) {
    case kExitOk:
      return "every expected answer arrived and passed";
    case kExitMissing:
      return "answers missing";
    case kExitSetup:
      return "set-up failed";
    case kExitRefused:
      return "a request file was refused";
    case kExitFailed:
      return "a check or a measurement failed";
    case kExitUsage:
      return "wrong usage";
    case kExitInterrupted:
      return "interrupted";
    default:
      return "";
  }
}

// Both arguments go into the page as they stand: name is a literal, and html must already be
// escaped by the caller.
std::string Fact(const char* name, const std::string& html) {
  return std::string("<dt>") + name + "</dt><dd>" + html + "</dd>\n";
}

// Expects HTML in both arguments. The facts are the joined results of Fact, since the list element
// around them is opened and closed here.
std::string Header(const std::string& heading, const std::string& facts) {
  return "<header>\n<h1>" + heading + "</h1>\n<dl class=\"facts\">\n" + facts + "</dl>\n</header>\n";
}

// Facts that are empty are left out, except the exit status: a run without one is reported as
// still running. The class built from the status number is what lets the style colour status 0
// differently from the others.
std::string RunFacts(const RunRow& run) {
  std::string facts;
  if (!run.started.empty()) facts += Fact("Started", Escape(run.started));
  if (!run.ended.empty()) facts += Fact("Duration", Duration(SecondsBetween(run.started, run.ended)));
  if (run.exitStatus)
    facts += Fact("Exit status", "<span class=\"status s" + std::to_string(*run.exitStatus) + "\">" +
                                     std::to_string(*run.exitStatus) + "</span> " + ExitMeaning(*run.exitStatus));
  else
    facts += Fact("Exit status", "still running");
  if (!run.station.empty()) facts += Fact("Station", Escape(run.station));
  if (!run.command.empty())
    facts += Fact("Command", "<code>" + EscapeWithin(run.command, kCommandShown, true) + "</code>");
  if (!run.id.empty()) facts += Fact("Run", "<code>" + Escape(run.id) + "</code>");
  return facts;
}

// The counts, each figure named by its data-count attribute.
std::string CountsSection(uint64_t units, const OutcomeCounts& c, uint64_t answers, const char* of) {
  const auto count = [&](const char* name, uint64_t n, const std::string& label) {
    return std::string("<div class=\"count ") + name + "\"><span class=\"figure\" data-count=\"" + name + "\">" +
           std::to_string(n) + "</span><span class=\"label\">" + label + "</span></div>\n";
  };
  std::string html =
      "<section id=\"counts\" class=\"counts\" aria-label=\"Counts\">\n" + count("units", units, "units");
  html += count("passed", c.passed, std::string(of) + " passed") +
          count("failed", c.failed, std::string(of) + " failed") +
          count("missing", c.missing, std::string(of) + " missing") +
          count("error", c.error, std::string(of) + " in error");
  if (c.skipped) html += count("skipped", c.skipped, std::string(of) + " skipped");
  return html + count("answers", answers, "answers") + "</section>\n";
}

// The steps that got an answer: the answers a store keeps (each step's last one).
uint64_t AnsweredSteps(const std::vector<UnitRow>& units) {
  uint64_t answered = 0;
  for (const UnitRow& unit : units)
    for (const StepRow& step : unit.steps) answered += step.latencyMs ? 1 : 0;
  return answered;
}

// Not passed: failed, missing, in error, or cut short by an interrupt.
bool Bad(const std::string& outcome) { return outcome != "passed" && outcome != "skipped"; }

// The steps table: every round of each step, over every unit.
std::string StepsSection(const std::vector<UnitRow>& units) {
  struct Stats {
    std::string name;
    OutcomeCounts outcomes;
    std::vector<double> latencies;
  };
  std::vector<Stats> steps;
  // Maps a step's name to its place in steps. The vector keeps the order in which names first
  // appear, which is the order of the table's rows, while the map only serves the lookup.
  std::map<std::string, size_t> index;
  for (const UnitRow& unit : units) {
    // Must hold one name for each step of the unit, in the same order, because the loop reads both
    // by the same index.
    const std::vector<std::string> names = StepNames(unit);
    for (size_t i = 0; i < unit.steps.size(); ++i) {
      const StepRow& step = unit.steps[i];
      // The current size is the place a new name will take. For a name already seen, emplace
      // changes nothing and gives the existing place.
      const auto [at, added] = index.emplace(names[i], steps.size());
      if (added) steps.push_back(Stats{names[i], {}, {}});
      steps[at->second].outcomes.Add(step.outcome);
      // Steps without an answer add to the outcomes but not to the latencies, so the percentiles
      // describe only the answers that came.
      if (step.latencyMs) steps[at->second].latencies.push_back(*step.latencyMs);
    }
  }
  std::string html = "<section id=\"steps\">\n<h2>Steps</h2>\n";
  if (steps.empty()) return html + "<p>No step was run.</p>\n</section>\n";
  html +=
      "<table class=\"steps\">\n<thead><tr><th>Step</th><th>Rounds</th><th>Passed</th><th>Failed</th>"
      "<th>Missing</th><th>Error</th><th>Skipped</th><th>Latency "
      "p50</th><th>p95</th><th>max</th></tr></thead>\n<tbody>\n";
  for (Stats& s : steps) {
    // The percentiles below pick by position, so the latencies must be sorted first. This sorts
    // them in place, which is why the loop takes s by a reference that is not const.
    std::sort(s.latencies.begin(), s.latencies.end());
    const auto at = [&](double p) {
      if (s.latencies.empty()) return std::string("–");
      // Nearest rank: the value shown is one that was measured, not an interpolation. With 10
      // latencies p50 takes rank 5 and p95 takes ceil(9.5) = 10, the largest. The clamps on the
      // next line keep the rank between 1 and the number of values before it becomes an index.
      const double rank = std::ceil(p * static_cast<double>(s.latencies.size()));
      return Figure(s.latencies[rank < 1 ? 0 : std::min(s.latencies.size(), static_cast<size_t>(rank)) - 1]) + " ms";
    };
    const auto n = [](uint64_t v) { return "<td class=\"n\">" + std::to_string(v) + "</td>"; };
    // A row is marked bad as soon as some result is neither passed nor skipped.
    html += "<tr" + std::string(s.outcomes.Total() != s.outcomes.passed + s.outcomes.skipped ? " class=\"bad\"" : "") +
            "><td>" + EscapeWithin(s.name, kNameShown) + "</td>" + n(s.outcomes.Total()) + n(s.outcomes.passed) +
            n(s.outcomes.failed) + n(s.outcomes.missing) + n(s.outcomes.error) + n(s.outcomes.skipped) +
            "<td class=\"n\">" + at(0.5) + "</td><td class=\"n\">" + at(0.95) + "</td><td class=\"n\">" + at(1.0) +
            "</td></tr>\n";
  }
  return html + "</tbody>\n</table>\n</section>\n";
}

// The outcome serves both as the shown word and as the class that picks the colour, so the style's
// badge rules must use the same words.
std::string Badge(const std::string& outcome) {
  return "<span class=\"badge " + Escape(outcome) + "\">" + Escape(outcome) + "</span>";
}

// Three fixed decimals and no unit, so that the column holds bare numbers. A negative duration is
// shown as 0.000.
std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
  return text;
}

// A result's start as a cell: to the second, its full time in its title.
std::string Started(const std::string& iso) {
  // The first 19 characters of an ISO time reach to the seconds, and index 10 holds the T between
  // day and time. A shorter or empty text is shown as far as it goes.
  std::string shown = iso.substr(0, 19);
  if (shown.size() > 10 && shown[10] == 'T') shown[10] = ' ';
  return "<td title=\"" + Escape(iso) + "\">" + Escape(shown) + "</td>";
}

// Serial number first, then key, then address. The same name is the lookup key for the histories,
// so the units table and the histories must both use this function for the links to match.
std::string UnitName(const UnitRow& unit) {
  return !unit.sn.empty() ? unit.sn : !unit.key.empty() ? unit.key : unit.address;
}

// Every failure: its line, and folded away until opened, all its lines, the request that was
// sent and the answer that came. The first ones in full, the rest counted.
std::string FailuresSection(const std::vector<UnitRow>& units, bool nameUnits) {
  std::string html, shown;
  size_t count = 0;
  // Adds one failure to shown. A null step means that the unit itself failed without a failed step
  // to show, and then the unit's outcome and reason are used.
  const auto entry = [&](const UnitRow& unit, const StepRow* step) {
    // Counts before it tests the limit, so count ends as the full number of failures while shown
    // holds only the first 200. The heading and the line on what is not shown depend on that.
    if (++count > kFailuresInFull) return;
    const std::string outcome = step ? step->outcome : unit.outcome;
    // The list has at least one line in either case: the step's own failures, or else the unit's
    // reason, or else the bare outcome. The call to lines.front() below relies on this.
    const std::vector<std::string> lines = step && !step->failures.empty()
                                               ? step->failures
                                               : std::vector<std::string>{unit.reason.empty() ? outcome : unit.reason};
    shown += "<details class=\"failure\">\n<summary>" + Badge(outcome) + " ";
    if (nameUnits) shown += "<b>" + EscapeWithin(UnitName(unit), kNameShown) + "</b> ";
    if (step)
      shown += "step <b>" + EscapeWithin(step->step, kNameShown) + "</b>" +
               (step->round > 1 ? " round " + std::to_string(step->round) : "") + ": ";
    shown +=
        "<span class=\"line\">" + EscapeWithin(lines.front(), kLineShown) + "</span></summary>\n<div class=\"body\">\n";
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    shown +=
        "<p class=\"label\">Failure</p>\n<pre class=\"lines\">" + EscapeWithin(all, kLinesShown, true) + "</pre>\n";
    if (step && step->attempts > 1)
      shown += "<p class=\"note\">" + std::to_string(step->attempts) + " attempts; the last one counts.</p>\n";
    // Indenting comes before escaping and cutting: IndentXml looks for real "<" characters, which
    // would be gone after the escape, and the added white space then counts towards the limit.
    if (step && !step->request.empty())
      shown += "<p class=\"label\">Request sent</p>\n<pre class=\"request\">" +
               EscapeWithin(IndentXml(step->request), kRequestShown, true) + "</pre>\n";
    if (step && !step->answer.empty())
      shown += "<p class=\"label\">Answer</p>\n<pre class=\"answer\">" +
               EscapeWithin(IndentXml(step->answer), kAnswerShown, true) + "</pre>\n";
    else if (step)
      shown += "<p class=\"note\">No answer came.</p>\n";
    shown += "</div>\n</details>\n";
  };
  for (const UnitRow& unit : units) {
    bool any = false;
    for (const StepRow& step : unit.steps)
      if (Bad(step.outcome)) {
        entry(unit, &step);
        any = true;
      }
    // A unit can be bad while none of its steps is, for instance when it has no steps at all. It
    // gets an entry of its own here, and a unit with bad steps does not, so nothing is listed
    // twice.
    if (!any && Bad(unit.outcome)) entry(unit, nullptr);
  }
  // The section is put together only now because its note needs the final count, which is known
  // after all units were visited.
  html = "<section id=\"failures\">\n<h2>Failures</h2>\n";
  if (count == 0) return html + "<p>None.</p>\n</section>\n";
  html += "<p class=\"note\">" + std::to_string(count) + (count == 1 ? " failure" : " failures") +
          "; open one for its lines, the request sent and the answer.</p>\n" + shown;
  if (count > kFailuresInFull)
    html += "<p class=\"more\" data-not-shown=\"" + std::to_string(count - kFailuresInFull) + "\">… and " +
            std::to_string(count - kFailuresInFull) +
            " more failures, not shown here (the JUnit report and the records hold them).</p>\n";
  return html + "</section>\n";
}

// The units table, plain HTML: sortable by its headings and filtered by outcome with scripts.
// With links, each unit's name leads to its history further down (by the index histories gives).
std::string UnitsSection(const std::vector<UnitRow>& units, const std::map<std::string, size_t>* histories,
                         const std::vector<std::string>* stations) {
  // The two pointers go together: when histories is given, stations must be given too, with one
  // entry for each unit in the same order. Without them the table leaves out the station and start
  // columns and the links.
  std::string html =
      "<section id=\"units\">\n<h2>Units</h2>\n<p class=\"filter\" hidden><label>Outcome "
      "<select data-filter=\"units-table\"><option value=\"\">all</option><option>passed</option>"
      "<option>failed</option><option>missing</option><option>error</option></select></label> "
      "<span id=\"units-table-shown\"></span></p>\n<table id=\"units-table\" class=\"sortable units\">\n"
      "<thead><tr><th>SN</th><th>FR</th><th>VERSION</th><th>Address</th>";
  if (histories) html += "<th>Station</th><th>Started</th>";
  html += "<th>Outcome</th><th data-numeric>Seconds</th><th>Reason</th></tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < units.size(); ++i) {
    const UnitRow& u = units[i];
    std::string name = EscapeWithin(UnitName(u), kNameShown);
    // The at() call throws if the name is absent, so the map must have been filled from these same
    // units through UnitName. The number becomes the anchor that HistoriesSection writes as an id.
    if (histories) name = "<a href=\"#unit-" + std::to_string(histories->at(UnitName(u))) + "\">" + name + "</a>";
    // The outcome is repeated in an attribute of the row as plain data, apart from the badge's
    // markup.
    html += "<tr data-outcome=\"" + Escape(u.outcome) + "\"><td>" + name + "</td><td>" +
            EscapeWithin(u.fr, kNameShown) + "</td><td>" + EscapeWithin(u.version, kNameShown) + "</td><td>" +
            EscapeWithin(u.address, kNameShown) + "</td>";
    if (histories) html += "<td>" + Escape((*stations)[i]) + "</td>" + Started(u.started);
    html += "<td>" + Badge(u.outcome) + "</td><td class=\"n\">" + SecondsText(u.seconds) + "</td><td>" +
            EscapeWithin(u.reason, kReasonShown) + "</td></tr>\n";
  }
  return html + "</tbody>\n</table>\n</section>\n";
}

// A unit's history in the store: every result of its SN, the newest first.
std::string HistoriesSection(const StoreReport& report, const std::map<std::string, size_t>& histories,
                             const std::vector<std::string>& stations) {
  // Groups the results by history number. It holds indexes into report.units rather than copies,
  // because the station and the run id are found by the same index.
  std::map<size_t, std::vector<size_t>> results;
  for (size_t i = 0; i < report.units.size(); ++i) results[histories.at(UnitName(report.units[i]))].push_back(i);
  std::string html = "<section id=\"histories\">\n<h2>Unit histories</h2>\n";
  for (const auto& [name, at] : histories) {
    std::vector<size_t> rows = results[at];
    // Start times are compared as text, the greatest first. Results with equal starts keep the
    // order they have in the report.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](size_t a, size_t b) { return report.units[a].started > report.units[b].started; });
    html += "<section class=\"history\" id=\"unit-" + std::to_string(at) + "\">\n<h3>" + Escape(name) +
            " <span class=\"note\">" + std::to_string(rows.size()) + (rows.size() == 1 ? " result" : " results") +
            "</span></h3>\n<table>\n<thead><tr><th>Started</th><th>Station</th><th>Outcome</th><th>Seconds</th>"
            "<th>Steps passed</th><th>Reason</th><th>Run</th></tr></thead>\n<tbody>\n";
    for (size_t i : rows) {
      const UnitRow& u = report.units[i];
      // Counted anew for each result, to show how many of that unit's steps passed out of all it
      // has.
      OutcomeCounts steps;
      for (const StepRow& s : u.steps) steps.Add(s.outcome);
      html += "<tr>" + Started(u.started) + "<td>" + Escape(stations[i]) + "</td><td>" + Badge(u.outcome) +
              "</td><td class=\"n\">" + SecondsText(u.seconds) + "</td><td class=\"n\">" +
              std::to_string(steps.passed) + " of " + std::to_string(steps.Total()) + "</td><td>" +
              EscapeWithin(u.reason, kReasonShown) + "</td><td><code>" +
              Escape(i < report.unitRunIds.size() ? report.unitRunIds[i] : "") + "</code></td></tr>\n";
    }
    html += "</tbody>\n</table>\n</section>\n";
  }
  return html + "</section>\n";
}

// The class names and column positions here are tied to the sections above. For example, the sixth
// cell of a history row is its reason, the one that may wrap, so adding a column before it means
// changing nth-child too. A badge whose outcome has no rule of its own takes the colour of an
// error.
const char kStyle[] = R"css(
:root{--pass:#2e7d32;--fail:#c62828;--missing:#7b1fa2;--error:#546e7a;--marginal:#ef8f00;--rule:#d0d5dc;--soft:#f4f6f8}
body{font:14px/1.45 system-ui,sans-serif;color:#1d2329;margin:0 auto;padding:1em 2em 3em;max-width:1400px}
h1{font-size:1.5em;margin:.2em 0 .5em}h2{font-size:1.2em;margin:1.6em 0 .5em;border-bottom:1px solid var(--rule)}
h3{font-size:1.05em;margin:1.2em 0 .4em}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.2em 1em;margin:0}
dl.facts dt{color:#5b6570}dl.facts dd{margin:0}
code,pre{font:12.5px/1.4 ui-monospace,monospace}code{word-break:break-all}
.counts{display:flex;flex-wrap:wrap;gap:.8em;margin:1.2em 0}
.count{border:1px solid var(--rule);border-radius:6px;padding:.5em .9em;min-width:7em;background:var(--soft)}
.count .figure{display:block;font-size:1.6em;font-weight:600}.count .label{color:#5b6570}
.count.passed .figure{color:var(--pass)}.count.failed .figure{color:var(--fail)}
.count.missing .figure{color:var(--missing)}.count.error .figure{color:var(--error)}
table{border-collapse:collapse;margin:.4em 0 1em}
th,td{border-bottom:1px solid var(--rule);padding:.25em .7em;text-align:left;vertical-align:top}
th{background:var(--soft);font-weight:600;white-space:nowrap}td.n{text-align:right;font-variant-numeric:tabular-nums}
table.units td,.history td{white-space:nowrap}table.units td:last-child,.history td:nth-child(6){white-space:normal}
table.sortable th{cursor:pointer;user-select:none}table.sortable th[aria-sort=ascending]::after{content:" ▲"}
table.sortable th[aria-sort=descending]::after{content:" ▼"}tr[hidden]{display:none}
tr.bad td:first-child{color:var(--fail)}
.badge{display:inline-block;border-radius:3px;padding:0 .45em;color:#fff;font-size:.9em;background:var(--error)}
.badge.passed{background:var(--pass)}.badge.failed{background:var(--fail)}.badge.missing{background:var(--missing)}
.badge.skipped{background:#9e9e9e}
.status.s0{color:var(--pass);font-weight:600}.status{color:var(--fail);font-weight:600}
.chart{position:relative;height:260px;margin:.4em 0 1em}.chart.small{height:120px}.chart.tall{height:340px}
.chart.pie{height:170px;max-width:420px}
.drawings{display:grid;grid-template-columns:repeat(auto-fill,minmax(440px,1fr));gap:0 2em}
.history:target h3{color:#1565c0}figure.measure{margin:0}figure.measure figcaption{font-weight:600;margin-top:.6em}
.cpk{color:#1565c0;margin-left:.6em}
.note{color:#5b6570;font-weight:normal}.yield{font-size:1.6em;font-weight:600;margin:.2em 0}.filter{margin:.3em 0}
details.failure{border:1px solid var(--rule);border-radius:5px;margin:.35em 0;background:#fff}
details.failure summary{cursor:pointer;padding:.35em .6em;overflow-wrap:anywhere}
details.failure[open] summary{background:var(--soft)}
details.failure .body{padding:.2em .6em .6em 2.2em}.label{margin:.6em 0 .2em;font-weight:600;color:#5b6570}
pre{margin:0;padding:.5em .7em;background:var(--soft);border-left:3px solid var(--rule);white-space:pre-wrap;
    overflow-wrap:anywhere}
pre.answer{border-left-color:var(--fail)}footer{margin-top:3em;color:#5b6570;font-size:.9em}
@media print{details.failure{break-inside:avoid}.filter{display:none}}
)css";

// The page carries a copy of the chart library, so the licence text has to travel with it. Page
// puts it, escaped, in the footer.
const char kLicence[] =
    "Copyright (c) 2014-2022 Chart.js Contributors\n\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated "
    "documentation files (the \"Software\"), to deal in the Software without restriction, including without "
    "limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the "
    "Software, and to permit persons to whom the Software is furnished to do so, subject to the following "
    "conditions:\n\nThe above copyright notice and this permission notice shall be included in all copies or "
    "substantial portions of the Software.\n\nTHE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, "
    "EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR "
    "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES "
    "OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION "
    "WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n";

// The whole page around its body: the policy first, then the style; the data and the scripts last.
std::string Page(const std::string& title, const std::string& body, const Charts& charts) {
  std::string page;
  // Reserves room for the body, the library and 64 kB for the rest, to avoid repeated copying as
  // the page grows.
  page.reserve(body.size() + ChartLibrary().size() + 64 * 1024);
  // The policy stands ahead of the style and scripts it governs. Scripts run only if their SHA-256
  // matches, while the style is let in as inline. The empty data: icon keeps the browser from
  // asking for a favicon, and img-src data: is what permits it.
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'sha256-" +
      ChartLibraryHash() + "' 'sha256-" + PageScriptHash() +
      "'; style-src 'unsafe-inline'; img-src data:; connect-src 'none'; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"korrin-exchange\">\n<link rel=\"icon\" href=\"data:,\">\n<title>" +
      Escape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  // The body goes in as it is, so every section has to escape its own texts. The title is the
  // opposite case: it is escaped above, and callers hand it over raw.
  page += body;
  page +=
      "<noscript><p class=\"note\">The charts need scripts; the tables above read without them.</p></noscript>\n"
      "<footer>\n<p>Written by korrin-exchange. Charts drawn with Chart.js 3.9.1, embedded in this page.</p>\n"
      "<details><summary>Chart.js licence (MIT)</summary>\n<pre>" +
      Escape(kLicence) + "</pre>\n</details>\n</footer>\n";
  // This block has a JSON type, so the browser does not execute it and it needs no hash. Character
  // references are not decoded inside a script element, so the JSON is not HTML-escaped. The
  // charts must all have been added by this point.
  page += "<script type=\"application/json\" id=\"report-data\">{\"charts\":" + charts.Json() + "}</script>\n<script>";
  // The hash covers every byte between the script tags. Adding even a line break around the
  // library or the page script would make the browser refuse to run it.
  page += ChartLibrary();
  page += "</script>\n<script>";
  page += PageScript();
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// Returns true once the file is replaced and leaves why untouched. On failure it writes the reason
// there, so why must point to a string.
bool WritePage(const std::string& path, const std::string& page, std::string* why) {
  int error = 0;
  const ReplaceOutcome outcome = FileReplaceWhole(path, page.data(), page.size(), &error);
  if (outcome == ReplaceOutcome::Replaced) return true;
  *why = outcome == ReplaceOutcome::CannotCreate ? "cannot be made (error " + std::to_string(error) + ")"
                                                 : "cannot be written (error " + std::to_string(error) + ")";
  return false;
}

}  // namespace

std::string html_page::YieldSection(const OutcomeCounts& counts, Charts* charts) {
  // Skipped units are left out of the yield. With 45 passed, 3 failed, 1 missing and 1 in error,
  // 50 were tested and the yield is 100 * 45 / 50 = 90 %.
  const uint64_t tested = counts.passed + counts.failed + counts.missing + counts.error;
  std::string html = "<section id=\"yield\">\n<h2>Yield</h2>\n<p class=\"yield\">";
  // With nothing tested a dash stands in for the figure, which avoids a division by zero, and the
  // chart is left out below.
  html += tested ? Figure(100.0 * static_cast<double>(counts.passed) / static_cast<double>(tested), 4) + " %" : "–";
  html += " <span class=\"note\">(" + std::to_string(counts.passed) + " of " + std::to_string(tested) +
          " units passed)</span></p>\n";
  if (tested)
    html += charts->Add(
        JsonMember("kind", "\"yield\"") + "," +
            JsonMember("counts", JsonArray({static_cast<double>(counts.passed), static_cast<double>(counts.failed),
                                            static_cast<double>(counts.missing), static_cast<double>(counts.error)},
                                           15)),
        "Units by outcome: passed, failed, missing, error", "pie");
  return html + "</section>\n";
}

std::string html_page::StoreTrendSection(const StoreReport& report, Charts* charts) {
  // The yield per day: the day of each result as its station wrote it (its own offset).
  std::map<std::string, OutcomeCounts> days;
  std::map<std::string, uint64_t> byStep, byCheck;
  for (const UnitRow& unit : report.units) {
    // The first ten characters of an ISO time are its day. A shorter start is gathered under
    // "unknown", which sorts after the days since letters follow digits.
    days[unit.started.size() >= 10 ? unit.started.substr(0, 10) : "unknown"].Add(unit.outcome);
    for (const StepRow& step : unit.steps) {
      // Counts by the step's plain name, so all rounds of a step fall together. Only these three
      // outcomes count here, a narrower choice than in Bad.
      if (step.outcome == "failed" || step.outcome == "missing" || step.outcome == "error") ++byStep[step.step];
      // Failed checks are counted for themselves, whatever the outcome of their step, so the two
      // charts need not add up to the same total.
      for (const CheckRow& check : step.checks)
        if (!check.ok) ++byCheck[check.expression];
    }
  }
  std::string html = "<section id=\"days\">\n<h2>Yield per day</h2>\n";
  // These four lists run parallel to the labels: each day adds one entry to every one of them,
  // zeros included, so that the places match in the chart.
  std::vector<double> passed, failed, missing, error;
  std::string labels = "[", rows;
  for (const auto& [day, c] : days) {
    // The text starts as "[", so a size above 1 means that a label is already there and a comma is
    // due. The closing bracket is added where the text is used.
    labels += (labels.size() > 1 ? "," : "");
    labels += JsonString(day);
    passed.push_back(static_cast<double>(c.passed));
    failed.push_back(static_cast<double>(c.failed));
    missing.push_back(static_cast<double>(c.missing));
    error.push_back(static_cast<double>(c.error));
    const uint64_t tested = c.passed + c.failed + c.missing + c.error;
    rows += "<tr>" + Cell(Escape(day)) + Cell(std::to_string(tested), true) + Cell(std::to_string(c.passed), true) +
            Cell(std::to_string(c.failed), true) + Cell(std::to_string(c.missing), true) +
            Cell(std::to_string(c.error), true) +
            Cell(tested ? Figure(100.0 * static_cast<double>(c.passed) / static_cast<double>(tested), 4) + " %" : "–",
                 true) +
            "</tr>\n";
  }
  // With no results there is nothing to break down by step or check either, so the two failure
  // sections are left out as well.
  if (days.empty()) return html + "<p>No unit result in the span.</p>\n</section>\n";
  html += charts->Add(
      JsonMember("kind", "\"days\"") + "," + JsonMember("labels", labels + "]") + "," +
          JsonMember("passed", JsonArray(passed, 15)) + "," + JsonMember("failed", JsonArray(failed, 15)) + "," +
          JsonMember("missing", JsonArray(missing, 15)) + "," + JsonMember("error", JsonArray(error, 15)),
      "Units per day by outcome");
  html +=
      "<details><summary>Per day, as a table</summary>\n<table class=\"days\">\n<thead><tr><th>Day</th><th>Units</th>"
      "<th>Passed</th><th>Failed</th><th>Missing</th><th>Error</th><th>Yield</th></tr></thead>\n<tbody>\n" +
      rows + "</tbody>\n</table>\n</details>\n</section>\n";

  // The failures by step and by check, the most frequent first.
  const auto bars = [&](const std::map<std::string, uint64_t>& counted, const char* id, const char* heading,
                        const char* what) {
    std::string out = std::string("<section id=\"") + id + "\">\n<h2>" + heading + "</h2>\n";
    if (counted.empty()) return out + "<p>None.</p>\n</section>\n";
    std::vector<std::pair<std::string, uint64_t>> order(counted.begin(), counted.end());
    // The map delivers names in order and the sort is stable, so equal counts stay in name order
    // and the page comes out the same for the same data.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // The last bar is given up for the sum. With 25 names the first 19 stay, the other 6 are added
    // into "6 others", and 20 bars are drawn.
    if (order.size() > kTopBars) {
      uint64_t rest = 0;
      for (size_t i = kTopBars - 1; i < order.size(); ++i) rest += order[i].second;
      // Needs the full size, so it has to come before the resize.
      const std::string others = std::to_string(order.size() - (kTopBars - 1)) + " others";
      order.resize(kTopBars - 1);
      order.emplace_back(others, rest);
    }
    std::string names = "[", table;
    std::vector<double> values;
    for (const auto& [name, n] : order) {
      names += (names.size() > 1 ? "," : "");
      // Only the chart's label is shortened, to 57 bytes and three dots. The table row below keeps
      // the whole name.
      names += JsonString(name.size() > 60 ? name.substr(0, 57) + "..." : name);
      values.push_back(static_cast<double>(n));
      table += "<tr><td><code>" + Escape(name) + "</code></td>" + Cell(std::to_string(n), true) + "</tr>\n";
    }
    // The chart's height follows the number of bars: more than 8 take the tall form, 4 to 8 the
    // normal one, and 3 or fewer the small one.
    out += charts->Add(JsonMember("kind", "\"bars\"") + "," + JsonMember("labels", names + "]") + "," +
                           JsonMember("counts", JsonArray(values, 15)),
                       heading,
                       order.size() > 8   ? "tall"
                       : order.size() > 3 ? ""
                                          : "small");
    return out + "<table>\n<thead><tr><th>" + what + "</th><th>Failures</th></tr></thead>\n<tbody>\n" + table +
           "</tbody>\n</table>\n</section>\n";
  };
  html += bars(byStep, "failures-by-step", "Failures by step", "Step");
  html += bars(byCheck, "failures-by-check", "Failures by check", "Check");
  return html;
}

// Builds the body section by section while the sections put their data into one Charts object, and
// writes the page last. A station run counts units and gets a yield and a units table; other runs
// count steps. If both station and load are set, the title says station but the load section is
// still added.
bool WriteRunReport(const std::string& path, const RunReport& report, std::string* why) {
  const RunRow& run = report.run;
  Charts charts;
  std::string facts;
  // The scenario is optional. Where it is missing, the heading below falls back to the program's
  // name.
  if (!run.scenario.empty()) facts += Fact("Scenario", Escape(run.scenario));
  facts += Fact(report.station ? "Units" : "Target", Escape(report.target));
  facts += RunFacts(run);
  const char* kind = report.station ? "Station run" : report.load ? "Load run" : "Test run";
  std::string body =
      Header(std::string(kind) + ": " + Escape(run.scenario.empty() ? "korrin-exchange" : run.scenario), facts);

  OutcomeCounts counts;
  // The answers the run counted; a station's units count theirs apart: each step's last one.
  uint64_t answers = std::max<uint64_t>(report.answersCount, report.answers.size());
  // Applies only when the run counted no answers of its own, so that the two ways of counting are
  // not added together.
  if (answers == 0) answers = AnsweredSteps(report.units);
  if (report.station) {
    for (const UnitRow& unit : report.units) counts.Add(unit.outcome);
    body += CountsSection(report.units.size(), counts, answers, "units");
    body += YieldSection(counts, &charts);
  } else {
    for (const UnitRow& unit : report.units)
      for (const StepRow& step : unit.steps) counts.Add(step.outcome);
    // A run without unit rows still shows one unit, because it had one target.
    body += CountsSection(std::max<uint64_t>(1, report.units.size()), counts, answers, "steps");
  }
  body += StepsSection(report.units);
  if (report.load) body += LoadSection(report, &charts);
  body += MeasureSection(report.units, report.station ? MeasureView::Station : MeasureView::Run, &charts);
  if (report.station) body += UnitsSection(report.units, nullptr, nullptr);
  body += FailuresSection(report.units, report.station);
  // Page takes the charts only after every section has added its own. The title is passed
  // unescaped because Page escapes it.
  return WritePage(path, Page(std::string(kind) + " " + run.scenario + " " + run.started, body, charts), why);
}

// Writes the report over many runs. Stations and history numbers are worked out first, since the
// units table links to histories that come further down and both must agree on the numbers.
// Returns as WritePage does, with the reason in why on failure.
bool WriteStoreReport(const std::string& path, const StoreReport& report, std::string* why) {
  Charts charts;
  std::string facts = Fact("Store", Escape(report.target));
  facts += Fact("Span", (report.since.empty() ? std::string("the first result") : Escape(report.since)) + " to " +
                            (report.until.empty() ? std::string("the last") : Escape(report.until)));
  if (!report.scenario.empty()) facts += Fact("Scenario", Escape(report.scenario));
  facts += Fact("Runs", std::to_string(report.runs.size()));
  std::string body =
      Header("Results" + (report.scenario.empty() ? std::string() : ": " + Escape(report.scenario)), facts);

  // Each result's station, from its run; each SN's history by its place in name order.
  std::map<std::string, const RunRow*> runs;
  // Keeps pointers into report.runs, which stays unchanged while the page is built. If an id
  // occurs twice, the later run is the one found.
  for (const RunRow& run : report.runs) runs[run.id] = &run;
  // One entry for each unit, in the same order. It stays empty where the result's run is not
  // known, and the cell is then blank.
  std::vector<std::string> stations(report.units.size());
  std::map<std::string, size_t> histories;
  for (size_t i = 0; i < report.units.size(); ++i) {
    // The list of run ids may be shorter than the list of units, so the index is tested before it
    // is used.
    const auto run = i < report.unitRunIds.size() ? runs.find(report.unitRunIds[i]) : runs.end();
    if (run != runs.end()) stations[i] = run->second->station;
    // The 0 only holds the place, and further results of the same unit change nothing. The numbers
    // are given below, once all names are in.
    histories.emplace(UnitName(report.units[i]), 0);
  }
  size_t next = 0;
  // Numbers the names from 1 in the map's order. Both the links and the ids of the history
  // sections are made from these numbers, so they must be final before either section is built.
  for (auto& [name, at] : histories) at = ++next;

  OutcomeCounts counts;
  for (const UnitRow& unit : report.units) counts.Add(unit.outcome);
  body += CountsSection(report.units.size(), counts, AnsweredSteps(report.units), "units");
  body += YieldSection(counts, &charts);
  body += StoreTrendSection(report, &charts);
  body += StepsSection(report.units);
  body += MeasureSection(report.units, MeasureView::Store, &charts);
  body += UnitsSection(report.units, &histories, &stations);
  body += HistoriesSection(report, histories, stations);
  // Failures name their unit here in every case, since a store can hold the results of many units.
  body += FailuresSection(report.units, true);
  return WritePage(path, Page("Results " + report.target, body, charts), why);
}
