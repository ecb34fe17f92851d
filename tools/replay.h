// replay.h -- korrin-device's --replay: a record of korrin-exchange read into requests and the
// documents that answered them, and the matching of received requests to recorded ones.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "requests/root_element.h"

// A document the device sent in the record, and how long after the one before it (the request,
// for a request's first answer) it came.
struct ReplayDocument {
  std::string text;  // without its zero byte
  long long delayUs = 0;
};

struct ReplayRequest {
  int textGroup = 0;  // requests with the same text, TD contents aside
  int rootGroup = 0;  // requests with the same root element
  std::vector<ReplayDocument> answers;
};

struct ReplayRecord {
  std::vector<ReplayDocument> greeting;  // sent before the first request
  std::vector<ReplayRequest> requests;   // in the record's order
  std::unordered_map<std::string, int> textGroups, rootGroups;
  std::vector<std::vector<int>> byText, byRoot;  // each group's requests, in order
};

// Reads a record of korrin-exchange --record (JSON Lines). With timing, the delays are worked
// out from the lines' times and latencies, which must then be there. False with *error set to
// "line N: reason" (or a reason about the whole file) when the file cannot be read or a line is
// not what a record holds.
bool LoadReplayRecord(const std::string& path, bool timing, ReplayRecord* record, std::string* error);

// The text of a request with every TD element's content left out: the time stamp differs on
// every send, so <TD>0905 070223</TD>, <TD></TD> and <TD/> all become <TD/>.
std::string WithoutTdContent(const std::string& text);

// One connection's use of a record: every recorded request starts unused. Match takes the first
// unused request with the same text (TD contents aside), or the last of them once all are used;
// for a text never recorded, the next unused one with the same root element. It marks the
// request used and returns it; nullptr when there is none. Each call costs the
// request's length and a hash look-up: the cursors only move forward.
class ReplayMatcher {
 public:
  explicit ReplayMatcher(const ReplayRecord& record);
  const ReplayRequest* Match(const std::string& request);

 private:
  const ReplayRequest* Take(const std::vector<int>& group, size_t* next);

  const ReplayRecord& record_;
  std::vector<char> used_;
  std::vector<size_t> textNext_, rootNext_;
};
