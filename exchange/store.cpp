// store.cpp -- the results store's choice of backend, and its target as it may be shown.
#include "exchange/store.h"

bool Store::IsPostgres(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string Store::Shown(const std::string& target) {
  if (!IsPostgres(target)) return target;
  // postgresql://user:password@host/db: the password goes, the rest stays.
  const size_t scheme = target.find("://") + 3;
  const size_t at = target.find('@', scheme);
  const size_t slash = target.find('/', scheme);
  std::string shown = target;
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    const size_t colon = target.find(':', scheme);
    if (colon != std::string::npos && colon < at) shown = target.substr(0, colon) + target.substr(at);
  }
  // A password given as a parameter: ?password=... or &password=...
  for (const char* key : {"?password=", "&password="}) {
    const size_t p = shown.find(key);
    if (p == std::string::npos) continue;
    const size_t end = shown.find('&', p + 1);
    const std::string keep = key[0] == '?' ? "?" : "";
    shown = shown.substr(0, p) + (end == std::string::npos ? "" : keep + shown.substr(end + (keep.empty() ? 0 : 1)));
  }
  return shown;
}

std::unique_ptr<Store> Store::Open(const std::string& target, std::string* why, bool* newer) {
  *newer = false;
  if (IsPostgres(target)) return OpenPostgresStore(target, why, newer);
  return OpenSqliteStore(target, why, newer);
}

std::string SpanBound(const std::string& text, bool until) {
  double ignored = 0;
  const bool date = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                    text.find_first_not_of("0123456789-") == std::string::npos;
  if (date) return until ? text + "T24:00:00" : text + "T00:00:00";
  return IsoSeconds(text, &ignored) || IsoSeconds(text + "+00:00", &ignored) ? text : std::string();
}
