// measure.h -- measurements with limits: a number taken from each answer by an XPath
// expression, judged against inclusive low and high limits and a narrower marginal band.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "exchange/checks.h"
#include "exchange/exchange.h"

enum class MeasureOutcome { Pass, Marginal, Fail };

// "pass", "marginal", "fail": the words of the record, the report and the store.
const char* MeasureOutcomeWord(MeasureOutcome outcome);

// A measurement of a step with its expression compiled.
struct Measure {
  MeasureSpec spec;
  XPathExpression value;
};

// The limits' own sense: low not above high, the band inside the limits and the right way
// round. Empty when sound, else what is wrong ("marginal band 4 to 6 is not inside the limits
// 4.75 to 5.25").
std::string LimitsMistake(const MeasureSpec& spec);

// What one answer gave for a measurement.
struct MeasureResult {
  std::optional<double> value;  // the number; none when absent or not a number
  bool absent = false;          // the path selected nothing (or the answer was not well-formed)
  std::string text;             // what the device said, for a value that is not a number
  MeasureOutcome outcome = MeasureOutcome::Fail;
};

// Takes the measurement from the answer and judges it.
MeasureResult TakeMeasure(const Measure& measure, const ParsedAnswer& answer);
// Judges a value already taken (the rule TakeMeasure applies).
MeasureOutcome Judge(const MeasureSpec& spec, double value);

// "supply is 4.61 V, limits 4.75 to 5.25 V", "supply is absent", "supply is not a number
// ("n/a")": the part of a failure line after "measure failed: step ... answer N: ".
std::string DescribeFailure(const MeasureSpec& spec, const MeasureResult& result);

// The record's form: name, value (a number or null), unit, low, high, outcome; the band too
// when there is one.
nlohmann::ordered_json MeasureJson(const MeasureSpec& spec, const MeasureResult& result);

// A number as people write it: the shortest text that reads back as the same double ("4.61",
// "5", "1e-07").
std::string FormatNumber(double value);

// "4.75:5.25" into a band. False when it is not two numbers with a colon between them.
bool ParseBand(const std::string& text, double* low, double* high);
