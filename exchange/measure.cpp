// measure.cpp -- measurements with limits: taking the number, judging it, and saying so.
#include "exchange/measure.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Fail leaves the switch for the last return, which also serves any value outside the enumeration.
const char* MeasureOutcomeWord(MeasureOutcome outcome) {
  switch (outcome) {
    case MeasureOutcome::Pass: return "pass";
    case MeasureOutcome::Marginal: return "marginal";
    case MeasureOutcome::Fail: break;
  }
  return "fail";
}

std::string FormatNumber(double value) {
  char text[64];
  // to_chars writes no terminating zero, so r.ptr marks the end. The shortest form of a double
  // takes at most 24 characters, well within the buffer.
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

namespace {

std::string WithUnit(double value, const std::string& unit) {
  return unit.empty() ? FormatNumber(value) : FormatNumber(value) + " " + unit;
}

// "limits 4.75 to 5.25 V", "at least 4.75 V", "at most 5.25 V".
std::string Limits(const MeasureSpec& m) {
  const std::string unit = m.unit.empty() ? "" : " " + m.unit;
  if (m.low && m.high) return "limits " + FormatNumber(*m.low) + " to " + FormatNumber(*m.high) + unit;
  if (m.low) return "at least " + FormatNumber(*m.low) + unit;
  if (m.high) return "at most " + FormatNumber(*m.high) + unit;
  return "no limits";
}

// Takes the text only as a whole: "5 V" leaves characters unread and is refused, as are "inf",
// "nan" and an overflowing "1e999". *value may be changed even when the result is false.
bool ReadNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(*value);
}

}  // namespace

std::string LimitsMistake(const MeasureSpec& m) {
  // Equal limits are allowed: they accept exactly one value.
  if (m.low && m.high && *m.low > *m.high)
    return "low " + FormatNumber(*m.low) + " is above high " + FormatNumber(*m.high);
  if (m.marginalLow.has_value() != m.marginalHigh.has_value()) return "the marginal band needs both its ends";
  // Both ends are present from here on, because a band with one end was refused above.
  if (m.marginalLow) {
    if (*m.marginalLow > *m.marginalHigh)
      return "marginal band " + FormatNumber(*m.marginalLow) + " to " + FormatNumber(*m.marginalHigh) +
             " is the wrong way round";
    // The band's ends may lie on the limits. A limit that is not given does not bind: with only
    // low 4.75, a band of 4.8 to 9 is sound.
    if ((m.low && *m.marginalLow < *m.low) || (m.high && *m.marginalHigh > *m.high))
      return "marginal band " + FormatNumber(*m.marginalLow) + " to " + FormatNumber(*m.marginalHigh) +
             " is not inside the " + Limits(m);
  }
  return std::string();
}

// With limits 4.75 to 5.25 and a band of 4.9 to 5.1, 4.61 fails, 4.8 is marginal and 4.9 passes.
// It reads marginalHigh whenever marginalLow is set, so the spec must have passed LimitsMistake.
MeasureOutcome Judge(const MeasureSpec& m, double value) {
  // A NaN compares false with every limit and would otherwise pass.
  if (!std::isfinite(value)) return MeasureOutcome::Fail;
  if ((m.low && value < *m.low) || (m.high && value > *m.high)) return MeasureOutcome::Fail;
  if (m.marginalLow && (value < *m.marginalLow || value > *m.marginalHigh)) return MeasureOutcome::Marginal;
  return MeasureOutcome::Pass;
}

// The result starts as Fail, so each early return below is a failure without setting the outcome.
MeasureResult TakeMeasure(const Measure& measure, const ParsedAnswer& answer) {
  const MeasureSpec& m = measure.spec;
  MeasureResult result;
  XPathExpression::Number number;
  std::string why;
  if (!measure.value.NumberValue(answer, &number, &why) || number.absent) {
    result.absent = true;
    return result;
  }
  // A number by XPath's rules; a NaN from a text that is not one keeps the text.
  if (std::isnan(number.value)) {
    double read = 0;
    // XPath 1.0 knows no plus sign, so a text such as "+5" is a NaN there; strtod still reads it
    // as 5.
    if (!ReadNumber(number.text, &read)) {
      result.text = number.text;
      return result;
    }
    number.value = read;
  }
  if (!std::isfinite(number.value)) {
    result.text = number.text;
    return result;
  }
  result.value = number.value;
  result.outcome = Judge(m, number.value);
  return result;
}

// Absent is tested first, since an absent result has no value either.
std::string DescribeFailure(const MeasureSpec& m, const MeasureResult& r) {
  if (r.absent) return m.name + " is absent";
  if (!r.value) return m.name + " is not a number (\"" + r.text + "\")";
  return m.name + " is " + WithUnit(*r.value, m.unit) + ", " + Limits(m);
}

nlohmann::ordered_json MeasureJson(const MeasureSpec& m, const MeasureResult& r) {
  using json = nlohmann::ordered_json;
  json out{{"name", m.name},
           {"value", r.value ? json(*r.value) : json(nullptr)},
           {"unit", m.unit},
           {"low", m.low ? json(*m.low) : json(nullptr)},
           {"high", m.high ? json(*m.high) : json(nullptr)},
           {"outcome", MeasureOutcomeWord(r.outcome)}};
  if (m.marginalLow) out["marginal"] = {*m.marginalLow, *m.marginalHigh};
  return out;
}

// Splits at the first colon, so "1:2:3" is refused when "2:3" does not read as a number. The order
// of the two numbers is not checked here; LimitsMistake does that for a band.
bool ParseBand(const std::string& text, double* low, double* high) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ReadNumber(text.substr(0, colon), low) && ReadNumber(text.substr(colon + 1), high);
}
