// html_charts.cpp -- the charts of the HTML report: what each one draws, reduced here so that a
// page stays small and draws at once whatever the run's length (a million answers become some
// thousand points), the sections that hold them, the page's script that draws them with the
// embedded charting library, and the JSON and number forms they use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "exchange/html_report.h"

// The charting library, as cmake/embed_chartjs.cmake embedded it.
extern const unsigned char kChartJs[];
// The size is a symbol of its own because the array above is declared without a bound, so sizeof
// cannot give its length here.
extern const std::size_t kChartJsSize;
// The digest as hexadecimal text; ChartLibraryHash turns it into base64.
extern const char kChartJsSha256[];

namespace html_page {

std::string JsonString(std::string_view text) {
  const std::string safe = Utf8Safe(text);
  std::string out = "\"";
  char code[8];
  for (size_t i = 0; i < safe.size(); ++i) {
    // Taken as unsigned, for where char is signed a byte from 0x80 up would be negative, pass the
    // test for control characters below and break up the UTF-8 sequence it belongs to.
    const unsigned char c = static_cast<unsigned char>(safe[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else if (c == 0xE2 && i + 2 < safe.size() && safe[i + 1] == '\x80' &&
               (safe[i + 2] == '\xA8' || safe[i + 2] == '\xA9')) {
      // The three UTF-8 bytes E2 80 A8 or E2 80 A9 become one escape. The step of two here and the
      // loop's own step of one pass over all three.
      out += safe[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // they end a line in a script
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Writes a number with the given count of significant digits, not decimals. JSON has no form for
// NaN or infinity, so these become null, which the page's script can parse.
std::string JsonNumber(double value, int digits) {
  if (!std::isfinite(value)) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// An empty optional becomes null, the value the script compares with to tell that a limit is not
// set.
std::string JsonNumber(const std::optional<double>& value, int digits) {
  return value ? JsonNumber(*value, digits) : "null";
}

// A number for people to read, in the given count of significant digits, with a dash for NaN and
// infinity. It is for the page's text only: the charts' data goes through JsonNumber, because a
// dash is not JSON.
std::string Figure(double value, int digits) {
  if (!std::isfinite(value)) return "–";
  char text[48];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  // %g turns to an exponent once the whole part has more digits than asked for. With three digits
  // 12345.6 first gives 1.23e+04 and is then written again as 12346. Values below 1 and from 1e15
  // up keep their exponent, which also bounds the length of the second form well within the
  // buffer.
  if (std::strchr(text, 'e') && std::fabs(value) >= 1 && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// Registers one chart and returns the HTML that holds its place. The id links the two halves: the
// script looks up the canvas by the id in the entry, so the caller has to put the returned text
// into the page. The data is the inside of a JSON object, members joined by commas without the
// braces, and goes in unchanged, as does css; only the label is escaped here, so it must arrive as
// plain text.
std::string Charts::Add(const std::string& data, const std::string& label, const char* css) {
  const std::string id = "chart-" + std::to_string(++count_);
  if (!entries_.empty()) entries_ += ",\n";
  entries_ += "{\"id\":\"" + id + "\"," + data + "}";
  return "<div class=\"chart " + std::string(css) + "\"><canvas id=\"" + id + "\" role=\"img\" aria-label=\"" +
         Escape(label) + "\">" + Escape(label) + "</canvas></div>\n";
}

// Gives each step row a name that is unique within its round, in the same order as unit.steps, so
// that both can be indexed together. A step that occurs twice in a round yields "read" and "read
// (2)"; the next round starts again at "read", and so the same place in different rounds gets the
// same name.
std::vector<std::string> StepNames(const UnitRow& unit) {
  std::vector<std::string> names;
  names.reserve(unit.steps.size());
  std::map<std::string, int> seen;  // in the round at hand: the rows come round by round
  long long round = 0;
  for (const StepRow& step : unit.steps) {
    // The comma keeps both actions under the if: the counts are dropped and the new round noted
    // together. This relies on the rows of a round standing next to each other; a round that came
    // back later would be counted from one again.
    if (step.round != round) seen.clear(), round = step.round;
    const int place = ++seen[step.step];
    names.push_back(place == 1 ? step.step : step.step + " (" + std::to_string(place) + ")");
  }
  return names;
}

// Raises exactly one counter for each call, so the sum of the five is the number of outcomes
// added. The comparison is exact, and a text that matches none of the four names counts as an
// error.
void OutcomeCounts::Add(const std::string& outcome) {
  if (outcome == "passed")
    ++passed;
  else if (outcome == "failed")
    ++failed;
  else if (outcome == "missing")
    ++missing;
  else if (outcome == "skipped")
    ++skipped;
  else
    ++error;  // "error", and a unit cut short
}

// Values that are not finite become null in their place rather than being left out, so the array
// keeps the length of the vector and arrays drawn against each other stay aligned. An empty vector
// gives [].
std::string JsonArray(const std::vector<double>& values, int digits) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += JsonNumber(values[i], digits);
  }
  return out + "]";
}

// One member of a JSON object, without a comma. The value must be JSON already, which is why a
// plain word is passed with its own quotes: "kind" with "\"rate\"" gives "kind":"rate". The name
// is not escaped.
std::string JsonMember(const char* name, const std::string& json) { return std::string("\"") + name + "\":" + json; }

namespace {

// Buckets across a chart's width: about one per pixel column of a wide screen.
constexpr int kColumns = 1500;
// Points of the percentile curve, evenly spaced on its 1/(1-p) axis up to 99.99 %.
constexpr int kPercentilePoints = 240;
// The script's percentile axis has the same end, 10000, written into it as its maximum and last
// tick; a change here needs one there too.
constexpr double kPercentileAxisEnd = 10000;  // 1/(1-p) at p = 99.99 %
// Values a single run draws one by one against the limits; more become a histogram.
constexpr size_t kGaugeValues = 200;
// Points a trend draws one by one; more are reduced to buckets.
constexpr size_t kTrendPoints = 2000;

// Points reduced along x to buckets: each bucket's least, median and greatest y, at its middle.
// Empty buckets are left out, so that a line does not drop to nothing across a pause.
struct Reduced {
  // The four vectors have the same length, one entry for each bucket that holds a point, with x
  // rising.
  std::vector<double> x, min, median, max;
};

// Reduces points in any order of x to at most the given number of buckets of equal width. xs and
// ys must be equally long and columns above zero. The time taken grows with the number of points
// and not with a full sort of them, since the values are only distributed over the columns and
// each column is then searched for its median.
Reduced ReduceByColumn(const std::vector<double>& xs, const std::vector<double>& ys, int columns) {
  Reduced out;
  // Without points there is no least or greatest x to read below.
  if (xs.empty()) return out;
  const auto [lowest, highest] = std::minmax_element(xs.begin(), xs.end());
  // The floor keeps the division below from being by zero when every x is the same; such points
  // all fall into column 0.
  const double x0 = *lowest, span = std::max(*highest - x0, 1e-9);
  const auto column = [&](double x) {
    // The greatest x would land one past the end and is pulled back into the last column. From 0
    // to 10 in 5 columns, x = 4 goes to column 2, while x = 10 computes 5 and is put into 4.
    return std::min(columns - 1, std::max(0, static_cast<int>((x - x0) / span * columns)));
  };
  // Counting sort of the y values by column, then each column's median in place.
  std::vector<size_t> starts(static_cast<size_t>(columns) + 1, 0);
  // Each count is kept one place to the right of its column, so that the running sum in the next
  // line turns it into start positions. Three columns with 2, 0 and 1 points give 0, 2, 0, 1 and
  // then 0, 2, 2, 3: column c occupies the places from starts[c] up to, but not including,
  // starts[c + 1].
  for (double x : xs) ++starts[static_cast<size_t>(column(x)) + 1];
  for (int c = 0; c < columns; ++c) starts[static_cast<size_t>(c) + 1] += starts[static_cast<size_t>(c)];
  std::vector<double> sorted(ys.size());
  // A separate set of write positions that move on as columns fill; starts must stay as it is,
  // because the loop over the columns still reads the bounds from it.
  std::vector<size_t> next(starts.begin(), starts.end() - 1);
  for (size_t i = 0; i < xs.size(); ++i) sorted[next[static_cast<size_t>(column(xs[i]))]++] = ys[i];
  for (int c = 0; c < columns; ++c) {
    const auto first = sorted.begin() + static_cast<long>(starts[static_cast<size_t>(c)]);
    const auto last = sorted.begin() + static_cast<long>(starts[static_cast<size_t>(c) + 1]);
    if (first == last) continue;
    // With an even number of values this is the upper of the two middle ones: of four values the
    // third smallest. The median is therefore a value that did occur, not a mean of two.
    const auto middle = first + (last - first) / 2;
    // Reorders the values inside this column only, just far enough for the middle one to be right.
    // The scans for the least and the greatest do not depend on the order, so they may follow it.
    std::nth_element(first, middle, last);
    // The middle of the column on the x axis: from 0 to 10 in 5 columns, column 2 stands at 5.
    out.x.push_back(x0 + (c + 0.5) * span / columns);
    out.min.push_back(*std::min_element(first, last));
    out.median.push_back(*middle);
    out.max.push_back(*std::max_element(first, last));
  }
  return out;
}

// The value below which the fraction p of sorted values lie (nearest rank).
double Quantile(const std::vector<double>& sorted, double p) {
  // The values must be in ascending order and at least one, since the size less one would wrap
  // around for none. With four values p = 0.5 gives rank 2, index 1. For p = 0 the rank is 0 and
  // the least value is taken; the upper bound keeps a rank raised by rounding inside the vector.
  const double rank = std::ceil(p * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : std::min(sorted.size() - 1, static_cast<size_t>(rank) - 1);
  return sorted[index];
}

// The limits under the names the script reads: low, high, mlow and mhigh. All four are written
// even when unset, as null, because the script tests for null and not for a missing member. The
// presence of "limits" in an entry is also what makes the script paint the zones behind that
// chart.
std::string LimitsJson(const std::optional<double>& low, const std::optional<double>& high,
                       const std::optional<double>& marginalLow, const std::optional<double>& marginalHigh) {
  std::string limits = "{";
  limits += JsonMember("low", JsonNumber(low, 10)) + "," + JsonMember("high", JsonNumber(high, 10)) + "," +
            JsonMember("mlow", JsonNumber(marginalLow, 10)) + "," + JsonMember("mhigh", JsonNumber(marginalHigh, 10)) +
            "}";
  return JsonMember("limits", limits);
}

// One measurement of one step, over every unit and round of a page.
struct Series {
  // The step's name is the one StepNames gives, so a step that occurs twice in a round has a
  // series for each occurrence.
  std::string step, name, unit;
  std::optional<double> low, high, marginalLow, marginalHigh;
  // When times are collected the two vectors run in parallel, entry for entry; otherwise times
  // stays empty.
  std::vector<double> values, times;  // times: seconds since 1970 of each value's unit
  // Each result raises one of pass, marginal and fail, and one without a usable number raises
  // absent as well. So the first three add up to the number of values plus absent.
  uint64_t pass = 0, marginal = 0, fail = 0, absent = 0;
};

// Gathers the measurement rows of all units into one series for each pair of step name and
// measurement name, in the order in which the pairs first turn up. That order is also the order of
// the table's rows and of the drawings.
std::vector<Series> Collect(const std::vector<UnitRow>& units, bool withTimes) {
  std::vector<Series> all;
  std::map<std::string, size_t> index;
  for (const UnitRow& unit : units) {
    double started = 0;
    // A start time that cannot be read becomes NaN instead of dropping the unit: its values still
    // count in the table and the histogram, and only the trend leaves them out.
    if (withTimes && !IsoSeconds(unit.started, &started)) started = NAN;
    const std::vector<std::string> names = StepNames(unit);
    for (size_t i = 0; i < unit.steps.size(); ++i)
      for (const MeasureRow& m : unit.steps[i].measures) {
        // The separator keeps pairs apart that would read the same when joined, such as "a" with
        // "bc" and "ab" with "c". For a new pair emplace stores the position the series is about
        // to take; for a known one it changes nothing and returns the position stored before.
        const auto [at, added] = index.emplace(names[i] + '\x1f' + m.name, all.size());
        if (added) all.push_back(Series{names[i], m.name, m.unit, {}, {}, {}, {}, {}, {}, 0, 0, 0, 0});
        // Taken only after the push_back above, which may move the elements and would leave an
        // earlier reference dangling.
        Series& s = all[at->second];
        // The limits of the latest result: a scenario's limits may have changed over a span.
        s.unit = m.unit;
        s.low = m.low;
        s.high = m.high;
        s.marginalLow = m.marginalLow;
        s.marginalHigh = m.marginalHigh;
        // The outcome is counted as the row states it and is not judged again here, even when the
        // limits differ between units. A text other than "pass" and "marginal" counts as a
        // failure.
        if (m.outcome == "pass")
          ++s.pass;
        else if (m.outcome == "marginal")
          ++s.marginal;
        else
          ++s.fail;
        // The result has been counted by its outcome already; leaving its value out keeps NaN and
        // infinity away from the mean, the bins and the axis ranges.
        if (!m.value || !std::isfinite(*m.value)) {
          ++s.absent;
          continue;
        }
        s.values.push_back(*m.value);
        if (withTimes) s.times.push_back(started);
      }
  }
  return all;
}

// A histogram's bins over the values and the limits, so that both show.
std::string HistogramData(const Series& s) {
  // Needs at least one value; MeasureSection draws nothing for a series that has none.
  double lo = *std::min_element(s.values.begin(), s.values.end());
  double hi = *std::max_element(s.values.begin(), s.values.end());
  for (const auto& limit : {s.low, s.high}) {
    if (limit) lo = std::min(lo, *limit), hi = std::max(hi, *limit);
  }
  // Room of 8 % on either side. When values and limits all coincide there is no range to take a
  // share of, so the room is 5 % of the size and at least 0.5: for 100 it is 5, for 0 it is 0.5.
  // The width of a bin is thus above zero.
  const double pad = hi > lo ? (hi - lo) * 0.08 : std::max(std::fabs(lo) * 0.05, 0.5);
  lo -= pad;
  hi += pad;
  // Twice the square root of the number of values, held between 12 and 60: 100 values give 20
  // bins, 36 or fewer give 12, and 900 or more give 60.
  const int bins = static_cast<int>(std::clamp(std::sqrt(static_cast<double>(s.values.size())) * 2, 12.0, 60.0));
  const double width = (hi - lo) / bins;
  std::vector<double> counts(static_cast<size_t>(bins), 0);
  // The clamp catches a value that rounding would place just outside the first or the last bin.
  for (double v : s.values) ++counts[static_cast<size_t>(std::clamp(static_cast<int>((v - lo) / width), 0, bins - 1))];
  // Only the start, the width and the counts travel to the page; the script works out where each
  // bar stands as lo + (i + 0.5) * width.
  return JsonMember("kind", "\"histogram\"") + "," + JsonMember("unit", JsonString(s.unit)) + "," +
         JsonMember("lo", JsonNumber(lo, 10)) + "," + JsonMember("width", JsonNumber(width, 10)) + "," +
         JsonMember("counts", JsonArray(counts, 10)) + "," + LimitsJson(s.low, s.high, s.marginalLow, s.marginalHigh);
}

// Each value as a mark against the limits, one row per round.
std::string GaugeData(const Series& s) {
  // Like the histogram, this needs at least one value. The values keep the order in which they
  // were collected, since the script puts value i on row i + 1.
  double lo = *std::min_element(s.values.begin(), s.values.end());
  double hi = *std::max_element(s.values.begin(), s.values.end());
  for (const auto& limit : {s.low, s.high, s.marginalLow, s.marginalHigh}) {
    if (limit) lo = std::min(lo, *limit), hi = std::max(hi, *limit);
  }
  // Wider room than in the histogram, so that a mark at the edge is not cut: a range of 0 to 10 is
  // shown from -1.5 to 11.5. A single point gets 10 % of its size and at least 1.
  const double pad = hi > lo ? (hi - lo) * 0.15 : std::max(std::fabs(lo) * 0.1, 1.0);
  return JsonMember("kind", "\"gauge\"") + "," + JsonMember("unit", JsonString(s.unit)) + "," +
         JsonMember("lo", JsonNumber(lo - pad, 10)) + "," + JsonMember("hi", JsonNumber(hi + pad, 10)) + "," +
         JsonMember("values", JsonArray(s.values, 10)) + "," + LimitsJson(s.low, s.high, s.marginalLow, s.marginalHigh);
}

// The values over time, reduced when there are many.
std::string TrendData(const Series& s) {
  // Copies only the values whose unit has a readable start time; both vectors grow together and
  // stay parallel. The series must have been collected with times.
  std::vector<double> xs, ys;
  for (size_t i = 0; i < s.values.size(); ++i)
    if (std::isfinite(s.times[i])) xs.push_back(s.times[i]), ys.push_back(s.values[i]);
  std::string points;
  // The two forms carry different members: x and y for single points, and x, min, median and max
  // for buckets. The script decides by the presence of median whether to draw marks or three
  // lines.
  if (xs.size() <= kTrendPoints) {
    // Seconds since 1970 have ten digits before the point today, so thirteen keep the
    // milliseconds; the ten used for the values would cut times to whole seconds.
    points = JsonMember("x", JsonArray(xs, 13)) + "," + JsonMember("y", JsonArray(ys, 10));
  } else {
    const Reduced r = ReduceByColumn(xs, ys, kColumns / 2);
    points = JsonMember("x", JsonArray(r.x, 13)) + "," + JsonMember("min", JsonArray(r.min, 10)) + "," +
             JsonMember("median", JsonArray(r.median, 10)) + "," + JsonMember("max", JsonArray(r.max, 10));
  }
  return JsonMember("kind", "\"trend\"") + "," + JsonMember("unit", JsonString(s.unit)) + "," + points + "," +
         LimitsJson(s.low, s.high, s.marginalLow, s.marginalHigh);
}

// The text goes in as it is, so names and units have to be escaped by the caller.
std::string Cell(const std::string& text, bool numeric = false) {
  return std::string(numeric ? "<td class=\"n\">" : "<td>") + text + "</td>";
}

std::string OptionalFigure(const std::optional<double>& value) { return value ? Figure(*value, 6) : "–"; }

}  // namespace

// Builds the section on the answers' latencies and their rate, and adds three charts to the page's
// list: latency over time, percentiles and answers per second. The order of the Add calls follows
// the order of the text.
std::string LoadSection(const RunReport& report, Charts* charts) {
  std::string html = "<section id=\"load\">\n<h2>Load</h2>\n";
  // The run may have received more answers than it kept. The larger of the two figures is the one
  // reported, so the total is not below the number of answers drawn.
  const uint64_t received = std::max<uint64_t>(report.answersCount, report.answers.size());
  // Has to come before the statistics: the greatest arrival time, the quantiles and the last
  // sorted value all need an answer to read.
  if (report.answers.empty()) return html + "<p>No answer arrived.</p>\n</section>\n";
  std::vector<double> at(report.answers.size()), latency(report.answers.size());
  for (size_t i = 0; i < report.answers.size(); ++i) {
    at[i] = report.answers[i].atSeconds;
    latency[i] = report.answers[i].latencyMs;
  }
  // A copy is sorted, because latency must stay paired with at for the chart over time.
  std::vector<double> sorted = latency;
  std::sort(sorted.begin(), sorted.end());
  // The run's length is the time of its latest arrival. The floor of one millisecond keeps the
  // rates finite when the answers arrived at time zero.
  const double duration = std::max(*std::max_element(at.begin(), at.end()), 1e-3);

  html += "<p class=\"figures\">" + std::to_string(received) + " answers";
  if (received > report.answers.size())
    html += " (" + std::to_string(report.answers.size()) + " of them drawn: the rest did not fit in memory)";
  // The average rate divides the answers that were kept, not the total received, by the time over
  // which those arrived; the quantiles too describe the kept answers.
  html += "; latency p50 " + Figure(Quantile(sorted, 0.5)) + " ms, p90 " + Figure(Quantile(sorted, 0.9)) + " ms, p99 " +
          Figure(Quantile(sorted, 0.99)) + " ms, p99.9 " + Figure(Quantile(sorted, 0.999)) + " ms, max " +
          Figure(sorted.back()) + " ms; " + Figure(static_cast<double>(report.answers.size()) / duration) +
          " answers per second on average.</p>\n";

  const Reduced columns = ReduceByColumn(at, latency, kColumns);
  html +=
      "<h3>Latency over time</h3>\n<p class=\"note\">Each column of the chart shows the least, the median and "
      "the greatest latency of the answers that arrived in its span of time.</p>\n";
  html += charts->Add(JsonMember("kind", "\"latency\"") + "," + JsonMember("x", JsonArray(columns.x, 7)) + "," +
                          JsonMember("min", JsonArray(columns.min, 5)) + "," +
                          JsonMember("median", JsonArray(columns.median, 5)) + "," +
                          JsonMember("max", JsonArray(columns.max, 5)),
                      "Latency of the answers over the run's time: least, median and greatest in each column", "tall");

  std::vector<double> px, py;
  for (int k = 0; k <= kPercentilePoints; ++k) {
    // Even steps of the exponent give even steps on the logarithmic axis. With 240 steps, k = 0
    // gives 1 (0 %), k = 60 gives 10 (90 %), k = 120 gives 100 (99 %) and k = 240 gives 10000
    // (99.99 %).
    const double x = std::pow(kPercentileAxisEnd, static_cast<double>(k) / kPercentilePoints);
    px.push_back(x);
    // Turns the place on the axis back into its fraction: 1 - 1/100 is 0.99.
    py.push_back(Quantile(sorted, 1 - 1 / x));
  }
  html +=
      "<h3>Latency percentiles</h3>\n<p class=\"note\">The latency below which the given share of answers "
      "lie; the axis spreads the highest percentiles out (1/(1&#8722;p), up to 99.99 %).</p>\n";
  html += charts->Add(JsonMember("kind", "\"percentiles\"") + "," + JsonMember("x", JsonArray(px, 6)) + "," +
                          JsonMember("y", JsonArray(py, 5)),
                      "Latency by percentile of the answers, 0 % to 99.99 %");

  // Answers per second, in buckets of a round width that gives at most some thousand of them.
  double width = 0.1;
  // Takes the first width that needs no more than 1000 spans. A run of 250 s would need 2500 at
  // 0.1 s and 1250 at 0.2 s, so it gets 0.5 s with 500.
  for (const double step :
       {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1800.0, 3600.0}) {
    // Set before the test, so that a run too long for every width in the list leaves with the last
    // one, an hour, and the loop after this doubles it from there.
    width = step;
    if (duration / step <= 1000) break;
  }
  while (duration / width > 1000) width *= 2;
  // One more than the division gives, so that an answer arriving exactly at the end has a bucket:
  // 250 s in spans of 0.5 s make 501, and the answer at 250 s goes into index 500.
  const size_t buckets = static_cast<size_t>(std::ceil(duration / width)) + 1;
  std::vector<double> count(buckets, 0), rx(buckets), ry(buckets);
  // A time below zero counts in the first bucket; without the floor its conversion to an unsigned
  // index would not be defined.
  for (double t : at) ++count[std::min(buckets - 1, static_cast<size_t>(std::max(0.0, t) / width))];
  for (size_t i = 0; i < buckets; ++i) {
    rx[i] = (static_cast<double>(i) + 0.5) * width;
    // From a count to a rate: 30 answers in a span of 0.5 s are 60 per second. Empty spans stay in
    // as zeros here, unlike in the latency chart, since no answers is a true reading of the rate.
    ry[i] = count[i] / width;
  }
  html += "<h3>Answers per second</h3>\n<p class=\"note\">Counted in spans of " + Figure(width) + " s.</p>\n";
  html += charts->Add(JsonMember("kind", "\"rate\"") + "," + JsonMember("x", JsonArray(rx, 7)) + "," +
                          JsonMember("y", JsonArray(ry, 6)),
                      "Answers per second over the run's time");
  return html + "</section>\n";
}

// Builds the table of measurements and a figure for each row. The view decides what is drawn: a
// run shows its single values while they are few, the store shows a histogram and, where start
// times are known, the course over time. Without a measurement the result is empty, and the page
// has no such section.
std::string MeasureSection(const std::vector<UnitRow>& units, MeasureView view, Charts* charts) {
  const std::vector<Series> all = Collect(units, view == MeasureView::Store);
  if (all.empty()) return std::string();
  std::string html =
      "<section id=\"measurements\">\n<h2>Measurements</h2>\n<table class=\"measures\">\n<thead><tr>"
      "<th>Step</th><th>Measurement</th><th>Unit</th><th>Values</th><th>Pass</th><th>Marginal</th>"
      "<th>Fail</th><th>Least</th><th>Mean</th><th>Greatest</th><th>&#963;</th><th>Low</th>"
      "<th>High</th><th>Marginal band</th><th>Cpk</th></tr></thead>\n<tbody>\n";
  // The figures are gathered apart from the table, so that one pass over the series computes each
  // statistic once and still puts the whole table before the drawings.
  std::string drawings;
  for (const Series& s : all) {
    const double n = static_cast<double>(s.values.size());
    double mean = 0, sigma = 0;
    for (double v : s.values) mean += v;
    // Without values this is NaN, which does not reach the page: the table writes dashes for such
    // a series, and Cpk needs two values or more.
    mean /= n;
    for (double v : s.values) sigma += (v - mean) * (v - mean);
    // The standard deviation of a sample, divided by n - 1, so it takes two values; for a single
    // one the table shows a dash instead of zero.
    sigma = s.values.size() > 1 ? std::sqrt(sigma / (n - 1)) : 0;
    // Values that are all the same spread by rounding alone: no spread, and no Cpk.
    if (sigma <= 1e-9 * std::max(1.0, std::fabs(mean))) sigma = 0;
    // Cpk: how far the mean lies from the nearer limit, in three standard deviations.
    std::optional<double> cpk;
    // With limits of 4 and 10, a mean of 6 and a sigma of 0.5, the nearer limit is 2 away and Cpk
    // is 2 / 1.5, shown as 1.33. A mean outside the limits makes it negative. Both limits must be
    // set.
    if (s.low && s.high && s.values.size() > 1 && sigma > 0)
      cpk = std::min(*s.high - mean, mean - *s.low) / (3 * sigma);
    // Kept as plain text, because Charts::Add escapes its label itself; the caption escapes it on
    // its own. Escaped here, an & would show up as an entity in the text.
    const std::string title = s.step + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
    html += "<tr>" + Cell(Escape(s.step)) + Cell(Escape(s.name)) + Cell(Escape(s.unit)) +
            Cell(std::to_string(s.values.size()), true) + Cell(std::to_string(s.pass), true) +
            Cell(std::to_string(s.marginal), true) + Cell(std::to_string(s.fail), true);
    if (s.values.empty()) {
      html += Cell("–") + Cell("–") + Cell("–") + Cell("–");
    } else {
      html += Cell(Figure(*std::min_element(s.values.begin(), s.values.end()), 6), true) + Cell(Figure(mean, 6), true) +
              Cell(Figure(*std::max_element(s.values.begin(), s.values.end()), 6), true) +
              Cell(s.values.size() > 1 ? Figure(sigma, 4) : "–", true);
    }
    // The band is tested by its lower end alone, so the two ends must be set together or not at
    // all.
    html += Cell(OptionalFigure(s.low), true) + Cell(OptionalFigure(s.high), true) +
            Cell(s.marginalLow ? Figure(*s.marginalLow, 6) + " to " + Figure(*s.marginalHigh, 6) : "–") +
            Cell(cpk ? Figure(*cpk, 3) : "–", true) + "</tr>\n";

    drawings += "<figure class=\"measure\">\n<figcaption>" + Escape(title);
    if (cpk) drawings += " <span class=\"cpk\">Cpk " + Figure(*cpk, 3) + "</span>";
    if (s.absent) drawings += " <span class=\"note\">" + std::to_string(s.absent) + " without a number</span>";
    drawings += "</figcaption>\n";
    // The data functions take the least and the greatest value and so cannot be called without
    // any. The figure is closed here because the continue skips the closing tag below.
    if (s.values.empty()) {
      drawings += "<p class=\"note\">No value to draw.</p>\n</figure>\n";
      continue;
    }
    // Beyond 200 values the marks of a run would crowd each other, so it gets the histogram too,
    // but no trend: Collect has gathered times only for the store.
    if (view == MeasureView::Run && s.values.size() <= kGaugeValues) {
      drawings += charts->Add(GaugeData(s), "Each value of " + title + " against its limits",
                              s.values.size() > 8 ? "" : "small");
    } else {
      drawings += charts->Add(HistogramData(s), "Histogram of " + title + " with its limits");
      // One readable time is enough for a trend; with none the chart would have no points to span
      // its axis.
      if (view == MeasureView::Store &&
          std::any_of(s.times.begin(), s.times.end(), [](double t) { return std::isfinite(t); }))
        drawings += charts->Add(TrendData(s), title + " over time");
    }
    drawings += "</figure>\n";
  }
  html += "</tbody>\n</table>\n<div class=\"drawings\">\n" + drawings + "</div>\n";
  html +=
      "<p class=\"note\">Shaded green: inside the limits (the marginal band's inside when there is one); amber: "
      "marginal; red: outside the limits.</p>\n";
  return html + "</section>\n";
}

namespace {

// The page's script: it sorts and filters the tables and draws the charts from the page's data.
const char kScript[] = R"js(
(function () {
  'use strict';
  var each = function (list, f) { Array.prototype.forEach.call(list, f); };

  // The sortable tables: a click on a heading (or Enter on it) sorts by that column, a second
  // one the other way round; equal keys keep their order.
  function sortTable(table, column, heading) {
    var ascending = heading.getAttribute('aria-sort') !== 'ascending';
    var numeric = heading.hasAttribute('data-numeric');
    each(table.tHead.rows[0].cells, function (th) { th.removeAttribute('aria-sort'); });
    heading.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
    var body = table.tBodies[0];
    var rows = Array.prototype.map.call(body.rows, function (row, index) {
      var text = row.cells[column] ? row.cells[column].textContent.trim() : '';
      var key = numeric ? parseFloat(text) : text.toLowerCase();
      return { row: row, key: numeric && isNaN(key) ? -Infinity : key, index: index };
    });
    rows.sort(function (a, b) {
      if (a.key !== b.key) return (a.key < b.key) === ascending ? -1 : 1;
      return a.index - b.index;
    });
    var sorted = document.createDocumentFragment();
    rows.forEach(function (r) { sorted.appendChild(r.row); });
    body.appendChild(sorted);
  }
  each(document.querySelectorAll('table.sortable'), function (table) {
    each(table.tHead.rows[0].cells, function (th, column) {
      th.tabIndex = 0;
      th.title = 'Sort by this column';
      th.addEventListener('click', function () { sortTable(table, column, th); });
      th.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortTable(table, column, th); }
      });
    });
  });

  // The outcome filters, shown only with scripts: the rows of other outcomes are hidden.
  each(document.querySelectorAll('select[data-filter]'), function (select) {
    var id = select.getAttribute('data-filter'), table = document.getElementById(id);
    var shown = document.getElementById(id + '-shown');
    select.closest('.filter').hidden = false;
    function apply() {
      var want = select.value, count = 0, rows = table.tBodies[0].rows;
      each(rows, function (row) {
        row.hidden = want !== '' && row.getAttribute('data-outcome') !== want;
        if (!row.hidden) ++count;
      });
      shown.textContent = count + ' of ' + rows.length + ' shown';
    }
    select.addEventListener('change', apply);
    apply();
  });

  // The charts, from the page's data. When the last one has drawn, the page says so in an
  // attribute of its root and a performance mark.
  var entries = JSON.parse(document.getElementById('report-data').textContent).charts, drawn = 0;
  function allDrawn() {
    document.documentElement.setAttribute('data-charts-drawn', String(drawn));
    performance.mark('charts-drawn');
  }
  function oneDrawn() { if (++drawn === entries.length) allDrawn(); }
  if (typeof Chart === 'undefined') { console.error('the charting library is missing'); return; }
  var color = { pass: '#2e7d32', marginal: '#ef8f00', fail: '#c62828', missing: '#7b1fa2', error: '#546e7a',
                line: '#1565c0' };
  var shade = { pass: 'rgba(46,125,50,0.14)', marginal: 'rgba(239,143,0,0.24)', fail: 'rgba(198,40,40,0.11)' };
  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.font.size = 11;
  Chart.defaults.plugins.legend.display = false;

  // A measurement's limits behind its data: red outside them, amber in the marginal zone, green
  // inside; dashed lines at each limit. Along x (histograms, marks) or y (trends).
  var limits = {};
  function judge(l, v) {
    if ((l.low !== null && v < l.low) || (l.high !== null && v > l.high)) return 'fail';
    if (l.mlow !== null && (v < l.mlow || v > l.mhigh)) return 'marginal';
    return 'pass';
  }
  function zones(l) {
    var z = [];
    if (l.low !== null) z.push([null, l.low, 'fail']);
    if (l.high !== null) z.push([l.high, null, 'fail']);
    if (l.mlow !== null) z.push([l.low, l.mlow, 'marginal'], [l.mhigh, l.high, 'marginal'], [l.mlow, l.mhigh, 'pass']);
    else if (l.low !== null || l.high !== null) z.push([l.low, l.high, 'pass']);
    return z;
  }
  Chart.register({
    id: 'korrinLimits',
    beforeDatasetsDraw: function (chart) {
      var entry = limits[chart.canvas.id];
      if (!entry) return;
      var l = entry.limits, a = chart.chartArea, ctx = chart.ctx, alongX = entry.kind !== 'trend';
      var scale = chart.scales[alongX ? 'x' : 'y'];
      var first = alongX ? a.left : a.bottom, last = alongX ? a.right : a.top;
      function at(v, none) {
        if (v === null) return none;
        var p = scale.getPixelForValue(v);
        return Math.max(Math.min(p, Math.max(first, last)), Math.min(first, last));
      }
      ctx.save();
      zones(l).forEach(function (z) {
        var p0 = at(z[0], first), p1 = at(z[1], last);
        ctx.fillStyle = shade[z[2]];
        if (alongX) ctx.fillRect(p0, a.top, p1 - p0, a.bottom - a.top);
        else ctx.fillRect(a.left, p1, a.right - a.left, p0 - p1);
      });
      ctx.lineWidth = 1.5;
      ctx.setLineDash([5, 3]);
      [[l.low, 'fail'], [l.high, 'fail'], [l.mlow, 'marginal'], [l.mhigh, 'marginal']].forEach(function (m) {
        if (m[0] === null) return;
        var p = at(m[0], first);
        ctx.strokeStyle = color[m[1]];
        ctx.beginPath();
        if (alongX) { ctx.moveTo(p, a.top); ctx.lineTo(p, a.bottom); }
        else { ctx.moveTo(a.left, p); ctx.lineTo(a.right, p); }
        ctx.stroke();
      });
      ctx.restore();
    }
  }, {
    id: 'korrinDrawn',
    afterRender: function (chart) {
      if (!chart.$korrinDrawn) { chart.$korrinDrawn = true; oneDrawn(); }
    }
  });

  function points(xs, ys) {
    var out = new Array(xs.length);
    for (var i = 0; i < xs.length; ++i) out[i] = { x: xs[i], y: ys[i] };
    return out;
  }
  function axis(title, more) {
    var a = { type: 'linear', title: { display: !!title, text: title } };
    for (var k in more) a[k] = more[k];
    return a;
  }
  function line(label, data, stroke, more) {
    var d = { label: label, data: data, borderColor: stroke, borderWidth: 1.2, pointRadius: 0, tension: 0 };
    for (var k in more) d[k] = more[k];
    return d;
  }
  function chart(type, datasets, scales, more) {
    var options = { parsing: false, normalized: true, scales: scales, plugins: {},
                    interaction: { mode: 'nearest', axis: 'x', intersect: false } };
    for (var k in more) options[k] = more[k];
    return { type: type, data: { datasets: datasets }, options: options };
  }
  // A time (seconds since 1970, UTC) as text, to the day, the minute or the second by the span shown.
  function timeText(span) {
    var from = span > 3 * 86400 ? 0 : span > 1800 ? 5 : 11, to = span > 3 * 86400 ? 10 : span > 1800 ? 16 : 19;
    return function (seconds) { return new Date(seconds * 1000).toISOString().slice(from, to).replace('T', ' '); };
  }
  function percent(x) { return (Math.round((1 - 1 / x) * 1e6) / 1e4) + ' %'; }
  var outcomes = ['passed', 'failed', 'missing', 'error'];
  var outcomeColors = [color.pass, color.fail, color.missing, color.error];
  var legend = { legend: { display: true } };

  var draw = {
    latency: function (s) {
      return chart('line', [
        line('greatest', points(s.x, s.max), 'rgba(198,40,40,0.75)'),
        line('median', points(s.x, s.median), color.line, { borderWidth: 1.6 }),
        line('least', points(s.x, s.min), 'rgba(46,125,50,0.75)', { fill: 0, backgroundColor: 'rgba(21,101,192,0.15)' })
      ], { x: axis('seconds from the start'), y: axis('latency, ms', { beginAtZero: true }) }, { plugins: legend });
    },
    percentiles: function (s) {
      return chart('line', [line('latency', points(s.x, s.y), color.line, { borderWidth: 2 })], {
        x: axis('percentile', {
          type: 'logarithmic', min: 1, max: 10000,
          afterBuildTicks: function (scale) {
            scale.ticks = [1, 10, 100, 1000, 10000].map(function (v) { return { value: v }; });
          },
          ticks: { callback: percent }
        }),
        y: axis('latency, ms', { beginAtZero: true })
      }, { plugins: { tooltip: { callbacks: { title: function (items) { return percent(items[0].parsed.x); } } } } });
    },
    rate: function (s) {
      return chart('line', [line('answers per second', points(s.x, s.y), color.line,
        { fill: 'origin', backgroundColor: 'rgba(21,101,192,0.15)', stepped: 'middle' })],
        { x: axis('seconds from the start'), y: axis('answers per second', { beginAtZero: true }) });
    },
    histogram: function (s) {
      var data = s.counts.map(function (n, i) { return { x: s.lo + (i + 0.5) * s.width, y: n }; });
      return chart('bar', [{ label: 'values', data: data, backgroundColor: 'rgba(21,101,192,0.65)',
                             barPercentage: 1, categoryPercentage: 1, grouped: false }],
        { x: axis(s.unit, { min: s.lo, max: s.lo + s.width * s.counts.length, offset: false }),
          y: axis('count', { beginAtZero: true, ticks: { precision: 0 } }) });
    },
    gauge: function (s) {
      var data = s.values.map(function (v, i) { return { x: v, y: i + 1 }; });
      return chart('scatter', [{ label: 'value', data: data, pointStyle: 'rectRot', pointRadius: 6, pointHoverRadius: 8,
                                 backgroundColor: s.values.map(function (v) { return color[judge(s.limits, v)]; }),
                                 borderColor: '#1d2329', borderWidth: 1 }],
        { x: axis(s.unit, { min: s.lo, max: s.hi }),
          y: axis('', { display: false, min: 0, max: s.values.length + 1 }) },
        { interaction: { mode: 'nearest', intersect: true } });
    },
    trend: function (s) {
      var tick = timeText(s.x[s.x.length - 1] - s.x[0]), full = timeText(0);
      var x = axis('UTC', { ticks: { callback: tick, maxRotation: 0 } });
      var y = axis(s.unit, { suggestedMin: s.limits.low, suggestedMax: s.limits.high });
      if (!s.median) {
        var title = function (items) { return full(items[0].parsed.x); };
        return chart('scatter', [{ label: 'value', data: points(s.x, s.y), pointRadius: 2.5,
                                   backgroundColor: color.line }],
          { x: x, y: y }, { plugins: { tooltip: { callbacks: { title: title } } } });
      }
      return chart('line', [
        line('greatest', points(s.x, s.max), 'rgba(198,40,40,0.7)'),
        line('median', points(s.x, s.median), color.line, { borderWidth: 1.6 }),
        line('least', points(s.x, s.min), 'rgba(46,125,50,0.7)', { fill: 0, backgroundColor: 'rgba(21,101,192,0.15)' })
      ], { x: x, y: y }, { plugins: legend });
    },
    yield: function (s) {
      return { type: 'doughnut',
               data: { labels: outcomes, datasets: [{ data: s.counts, backgroundColor: outcomeColors }] },
               options: { plugins: { legend: { display: true, position: 'right' } } } };
    },
    days: function (s) {
      var datasets = outcomes.map(function (o, i) {
        return { label: o, data: s[o], backgroundColor: outcomeColors[i], order: 2 };
      });
      datasets.push({ type: 'line', label: 'yield, %', yAxisID: 'yield', borderColor: color.line, pointRadius: 2,
                      order: 1, data: s.passed.map(function (n, i) {
                        return 100 * n / (n + s.failed[i] + s.missing[i] + s.error[i]);
                      }) });
      return { type: 'bar', data: { labels: s.labels, datasets: datasets },
               options: { plugins: legend, scales: {
                 x: { stacked: true },
                 y: { stacked: true, beginAtZero: true, ticks: { precision: 0 },
                      title: { display: true, text: 'units' } },
                 yield: { position: 'right', min: 0, max: 100, grid: { drawOnChartArea: false },
                          title: { display: true, text: 'yield, %' } } } } };
    },
    bars: function (s) {
      var bars = { label: 'failures', data: s.counts, backgroundColor: color.fail, maxBarThickness: 28 };
      return { type: 'bar', data: { labels: s.labels, datasets: [bars] },
               options: { indexAxis: 'y', scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } } };
    }
  };

  entries.forEach(function (s) {
    try {
      if (s.limits) limits[s.id] = s;
      new Chart(document.getElementById(s.id), draw[s.kind](s));
    } catch (e) {
      console.error('chart ' + s.id + ' (' + s.kind + ') not drawn: ' + e);
      oneDrawn();
    }
  });
  if (entries.length === 0) allDrawn();
})();
)js";

// Turns a digest from hexadecimal text into base64. A SHA-256 digest of 64 hexadecimal digits is
// 32 bytes and comes out as 44 characters, the last of them a "=".
std::string Base64OfHex(const std::string& hex) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes, out;
  // Takes two digits for each byte; a single digit left over at the end is ignored, and a pair
  // that does not start with a hexadecimal digit makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    // Packs three bytes into 24 bits, with zeros for those past the end. The cast to unsigned
    // stops a byte from 0x80 up from being extended with ones over the bytes packed before it.
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 digits, and "=" makes up the four. The single byte 4d has n = 1 and gives
    // "TQ==": the top six bits are 19, T, and the next six are 16, Q.
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[v >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

}  // namespace

// The length leaves out the literal's terminating zero. The view includes the line break right
// after the opening parenthesis, and PageScriptHash covers exactly these bytes, so the page must
// carry them unchanged for the hash to match.
std::string_view PageScript() { return std::string_view(kScript, sizeof kScript - 1); }

// A view of the embedded bytes without a copy. The length comes from the size symbol, so a zero at
// the end of the array is not needed.
std::string_view ChartLibrary() { return std::string_view(reinterpret_cast<const char*>(kChartJs), kChartJsSize); }

// The SHA-256 of the script's text in base64. The text is constant, so the digest is computed at
// the first call and kept for later ones.
std::string PageScriptHash() {
  static const std::string hash = Base64OfHex(Sha256Hex(std::string(PageScript())));
  return hash;
}

// Uses the digest embedded beside the library instead of hashing its bytes at run time, so the two
// symbols have to come from the same source text.
std::string ChartLibraryHash() {
  static const std::string hash = Base64OfHex(kChartJsSha256);
  return hash;
}

}  // namespace html_page
