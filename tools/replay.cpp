// replay.cpp -- korrin-device's --replay: reading a record of korrin-exchange and matching the
// requests a connection receives to the recorded ones.
#include "replay.h"

#include "paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace {

using json = nlohmann::json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the tag name at nameAt (just after the '<', or the "</" of an end tag) is TD, ended
// there by '>', '/' or a blank.
bool IsTdTag(const std::string& text, size_t nameAt) {
  if (text.compare(nameAt, 2, "TD") != 0) return false;
  const size_t after = nameAt + 2;
  return after < text.size() && (text[after] == '>' || text[after] == '/' || IsSpace(text[after]));
}

// Reads count decimal digits at *at into *value and moves past them.
bool Digits(const std::string& s, size_t* at, int count, int* value) {
  *value = 0;
  for (int i = 0; i < count; ++i, ++*at) {
    if (*at >= s.size() || s[*at] < '0' || s[*at] > '9') return false;
    *value = *value * 10 + (s[*at] - '0');
  }
  return true;
}

// An ISO 8601 time as korrin-exchange writes it (2024-05-01T14:02:07.311123+02:00; the fraction
// and the offset may be left out) in microseconds since 1970 UTC.
bool ParseIsoTime(const std::string& s, long long* us) {
  size_t at = 0;
  int y, mo, d, h, mi, se;
  auto expect = [&](char c) { return at < s.size() && s[at++] == c; };
  if (!Digits(s, &at, 4, &y) || !expect('-') || !Digits(s, &at, 2, &mo) || !expect('-') ||
      !Digits(s, &at, 2, &d) || !expect('T') || !Digits(s, &at, 2, &h) || !expect(':') ||
      !Digits(s, &at, 2, &mi) || !expect(':') || !Digits(s, &at, 2, &se))
    return false;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || se > 60) return false;
  long long fraction = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int digits = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits)
      if (digits < 6) fraction = fraction * 10 + (s[at] - '0');
    if (digits == 0) return false;
    for (; digits < 6; ++digits) fraction *= 10;
  }
  long long offsetMinutes = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int sign = s[at++] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(s, &at, 2, &oh)) return false;
    if (at < s.size() && s[at] == ':') ++at;
    if (!Digits(s, &at, 2, &om)) return false;
    offsetMinutes = sign * (oh * 60LL + om);
  }
  if (at != s.size()) return false;
  const long long days = std::chrono::sys_days(date).time_since_epoch().count();
  const long long seconds = ((days * 24 + h) * 60 + mi - offsetMinutes) * 60 + se;
  *us = seconds * 1000000 + fraction;
  return true;
}

// nlohmann's parse error without its exception id and its line, which is always 1 here.
std::string ParseReason(const json::parse_error& e) {
  std::string what = e.what();
  const size_t bracket = what.find("] ");
  if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) what.erase(0, bracket + 2);
  const std::string lineOne = "parse error at line 1, ";
  if (what.rfind(lineOne, 0) == 0) what.erase(0, lineOne.size());
  return what;
}

int GroupOf(std::unordered_map<std::string, int>* groups, std::vector<std::vector<int>>* members,
            const std::string& key, int request) {
  auto [it, added] = groups->try_emplace(key, static_cast<int>(members->size()));
  if (added) members->emplace_back();
  (*members)[static_cast<size_t>(it->second)].push_back(request);
  return it->second;
}

}  // namespace

std::string WithoutTdContent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;  // what is before at has been copied or left out
  for (size_t p = text.find("<TD", at); p != std::string::npos; p = text.find("<TD", at)) {
    if (!IsTdTag(text, p + 1)) {
      out.append(text, at, p + 3 - at);
      at = p + 3;
      continue;
    }
    const size_t close = text.find('>', p);
    if (close == std::string::npos) break;
    const bool empty = text[close - 1] == '/';
    size_t end = empty ? close - 1 : close;
    while (end > p + 3 && IsSpace(text[end - 1])) --end;
    // The content runs to the matching end tag; a TD inside a TD goes with it.
    size_t resume = close + 1;
    if (!empty) {
      int depth = 1;
      size_t q = close + 1;
      while (depth > 0) {
        const size_t lt = text.find('<', q);
        if (lt == std::string::npos) break;
        const size_t gt = text.find('>', lt);
        if (gt == std::string::npos) break;
        if (text.compare(lt, 2, "</") == 0 && IsTdTag(text, lt + 2)) --depth;
        else if (IsTdTag(text, lt + 1) && text[gt - 1] != '/') ++depth;
        q = gt + 1;
      }
      if (depth > 0) break;  // no end tag: the text is left as it is from here
      resume = q;
    }
    out.append(text, at, end - at);
    out += "/>";
    at = resume;
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool LoadReplayRecord(const std::string& path, bool timing, ReplayRecord* record, std::string* error) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  if (!in) {
    *error = "cannot read it";
    return false;
  }
  *record = ReplayRecord();
  // The documents that follow a request answer it, up to the next request. A record of a
  // server run may hold several connections: what a later device sent after its connection and
  // before the next request answers nothing, and is left out; the greeting is what the device
  // of the first request sent before it.
  int current = -1;       // the request being answered, or -1
  bool requested = false; // a request has been seen
  bool haveAnchor = false;
  long long anchorUs = 0;  // the time of the line a delay counts from
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    auto fail = [&](const std::string& reason) {
      *error = "line " + std::to_string(number) + ": " + reason;
      return false;
    };
    if (std::all_of(line.begin(), line.end(), IsSpace)) continue;
    json j;
    try {
      j = json::parse(line);
    } catch (const json::parse_error& e) {
      return fail("not JSON: " + ParseReason(e));
    }
    if (!j.is_object()) return fail("not a JSON object");
    const auto dir = j.find("dir");
    if (dir == j.end() || !dir->is_string()) return fail("no \"dir\"");
    const std::string& direction = dir->get_ref<const std::string&>();
    if (direction != "out" && direction != "in" && direction != "event")
      return fail("\"dir\" is \"" + direction + "\", not out, in or event");
    if (direction == "event") {
      const auto event = j.find("event");
      if (event == j.end() || *event != "connected") continue;
      current = -1;
      if (!requested) record->greeting.clear();
    }
    long long timeUs = 0;
    if (timing) {
      const auto time = j.find("time");
      if (time == j.end() || !time->is_string() || !ParseIsoTime(time->get_ref<const std::string&>(), &timeUs))
        return fail("no \"time\" in ISO 8601 (needed by --replay-timing)");
    }
    if (direction == "event") {
      anchorUs = timeUs;
      haveAnchor = true;
      continue;
    }
    const auto document = j.find("document");
    if (document == j.end() || !document->is_string()) return fail("no \"document\" text");
    std::string text = document->get<std::string>();
    if (text.find('\0') != std::string::npos) return fail("the document holds a zero byte");
    if (direction == "out") {
      const int index = static_cast<int>(record->requests.size());
      ReplayRequest request;
      request.textGroup = GroupOf(&record->textGroups, &record->byText, WithoutTdContent(text), index);
      request.rootGroup = GroupOf(&record->rootGroups, &record->byRoot, RootElement(text), index);
      record->requests.push_back(std::move(request));
      current = index;
      requested = true;
      anchorUs = timeUs;
      haveAnchor = true;
      continue;
    }
    std::vector<ReplayDocument>* documents = nullptr;
    if (current >= 0) documents = &record->requests[static_cast<size_t>(current)].answers;
    else if (!requested) documents = &record->greeting;
    else continue;
    ReplayDocument d;
    d.text = std::move(text);
    const auto latency = j.find("latency_ms");
    if (latency != j.end() && !latency->is_number()) return fail("\"latency_ms\" is not a number");
    if (timing) {
      if (latency != j.end() && current >= 0 && documents->empty())
        d.delayUs = static_cast<long long>(latency->get<double>() * 1000.0);
      else if (haveAnchor)
        d.delayUs = timeUs - anchorUs;
      d.delayUs = std::max(d.delayUs, 0LL);  // a clock set back while recording
      anchorUs = timeUs;
      haveAnchor = true;
    }
    documents->push_back(std::move(d));
  }
  if (in.bad()) {
    *error = "cannot read it";
    return false;
  }
  if (record->greeting.empty() && record->requests.empty()) {
    *error = "holds no request and no document of the device";
    return false;
  }
  return true;
}

ReplayMatcher::ReplayMatcher(const ReplayRecord& record)
    : record_(record), used_(record.requests.size(), 0), textNext_(record.byText.size(), 0),
      rootNext_(record.byRoot.size(), 0) {}

const ReplayRequest* ReplayMatcher::Take(const std::vector<int>& group, size_t* next) {
  // A request taken through the other index is skipped; each is passed over once at most.
  while (*next < group.size() && used_[static_cast<size_t>(group[*next])]) ++*next;
  if (*next == group.size()) return nullptr;
  const auto index = static_cast<size_t>(group[(*next)++]);
  used_[index] = 1;
  return &record_.requests[index];
}

const ReplayRequest* ReplayMatcher::Match(const std::string& request) {
  const auto text = record_.textGroups.find(WithoutTdContent(request));
  if (text != record_.textGroups.end()) {
    const auto g = static_cast<size_t>(text->second);
    if (const ReplayRequest* r = Take(record_.byText[g], &textNext_[g])) return r;
    // Every recorded request of this text was answered once already: a request asked again
    // more often than the record holds gets the last answer the device gave it, not that of
    // another request that shares its root.
    return &record_.requests[static_cast<size_t>(record_.byText[g].back())];
  }
  const auto root = record_.rootGroups.find(RootElement(request));
  if (root == record_.rootGroups.end()) return nullptr;
  const auto g = static_cast<size_t>(root->second);
  return Take(record_.byRoot[g], &rootNext_[g]);
}
