// store.cpp -- the results store's choice of backend, and its target as it may be shown.
#include "exchange/store.h"

#include "exchange/exchange.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

bool Store::IsPostgres(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A parameter of a URI that gives a password: its name, percent-decoded, says so.
bool SecretParameter(const std::string& parameter) {
  const std::string key = Store::PercentDecoded(parameter.substr(0, parameter.find('=')));
  return key == "password" || key == "sslpassword";
}

}  // namespace

std::string Store::PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> Store::SecretParts(const std::string& uri) {
  std::vector<std::pair<size_t, size_t>> parts;
  const size_t scheme = uri.find("://");
  if (!IsPostgres(uri) || scheme == std::string::npos) return parts;
  const size_t start = scheme + 3;
  const size_t query = uri.find('?', start);
  // The user information: user:password@. Its password runs from the first ':' to the last '@'
  // before the parameters, so that one written with a raw '@' or '/' is left out whole too.
  const size_t at = uri.rfind('@', query == std::string::npos ? std::string::npos : query);
  if (at != std::string::npos && at >= start) {
    const size_t colon = uri.find(':', start);
    if (colon != std::string::npos && colon < at) parts.emplace_back(colon, at - colon);
  }
  // Parameters named password (or sslpassword), however their names are encoded: each whole.
  if (query != std::string::npos) {
    size_t from = query + 1;
    while (from <= uri.size()) {
      size_t end = uri.find('&', from);
      if (end == std::string::npos) end = uri.size();
      if (SecretParameter(uri.substr(from, end - from))) parts.emplace_back(from, end - from);
      from = end + 1;
    }
  }
  return parts;
}

std::string Store::Shown(const std::string& target) {
  const std::vector<std::pair<size_t, size_t>> parts = SecretParts(target);
  if (parts.empty()) return target;
  const size_t query = target.find('?', target.find("://") + 3);
  std::string shown = target.substr(0, query);
  // The user information's password goes with its ':'.
  if (parts.front().first < query) {
    const auto [from, length] = parts.front();
    shown = target.substr(0, from) + target.substr(from + length, query == std::string::npos ? std::string::npos : query - from - length);
  }
  if (query == std::string::npos) return shown;
  // The parameters that are no password, as they stand.
  std::string kept;
  size_t from = query + 1;
  while (from <= target.size()) {
    size_t end = target.find('&', from);
    if (end == std::string::npos) end = target.size();
    const std::string parameter = target.substr(from, end - from);
    if (!SecretParameter(parameter)) kept += (kept.empty() ? "" : "&") + parameter;
    from = end + 1;
  }
  return kept.empty() ? shown : shown + "?" + kept;
}

std::unique_ptr<Store> Store::Open(const std::string& target, std::string* why, bool* newer) {
  *newer = false;
  if (IsPostgres(target)) return OpenPostgresStore(target, why, newer);
  return OpenSqliteStore(target, why, newer);
}

std::string SpanBound(const std::string& text, bool until) {
  // A plain date: its local midnight, or the next day's for the end of a span.
  int y = 0, m = 0, d = 0, n = 0;
  if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &n) == 3 && n == 10) {
    double ignored = 0;
    if (!IsoSeconds(text + "T00:00:00Z", &ignored)) return std::string();
    std::tm day{};
    day.tm_year = y - 1900;
    day.tm_mon = m - 1;
    day.tm_mday = d + (until ? 1 : 0);
    day.tm_isdst = -1;
    const std::time_t t = std::mktime(&day);
    if (t == static_cast<std::time_t>(-1)) return std::string();
    return IsoTime(std::chrono::system_clock::from_time_t(t));
  }
  // A time without an offset is local time: the offset of that moment is put in.
  double seconds = 0;
  if (IsoSeconds(text, &seconds)) {
    const bool hasOffset = text.back() == 'Z' || text.find_first_of("+", 10) != std::string::npos ||
                           text.find('-', 10) != std::string::npos;
    if (hasOffset) return text;
    int h = 0, mi = 0;
    double s = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%lf", &y, &m, &d, &h, &mi, &s) < 5) return std::string();
    std::tm local{};
    local.tm_year = y - 1900;
    local.tm_mon = m - 1;
    local.tm_mday = d;
    local.tm_hour = h;
    local.tm_min = mi;
    local.tm_sec = static_cast<int>(s);
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return std::string();
    return IsoTime(std::chrono::system_clock::from_time_t(t) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::duration<double>(s - static_cast<int>(s))));
  }
  return std::string();
}
