// fuzz_announcement.cpp -- the split of an announcement datagram into its three texts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/broadcast.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A datagram as the receive step holds it: at most 2047 bytes, and a zero byte behind them.
  const size_t n = std::min<size_t>(size, 2047);
  std::vector<char> datagram(n + 1);
  std::memcpy(datagram.data(), data, n);
  datagram[n] = '\0';
  const Announcement a = SplitAnnouncement(datagram.data(), n);

  // The texts are the datagram's first three zero-separated fields, each cut at the datagram's
  // end; a field the datagram does not reach is empty.
  std::vector<std::string> fields;
  size_t at = 0;
  while (fields.size() < 3) {
    if (at > n || (at == n && !fields.empty())) {
      fields.emplace_back();
      continue;
    }
    const char* zero = static_cast<const char*>(std::memchr(datagram.data() + at, 0, n - at));
    const size_t end = zero ? static_cast<size_t>(zero - datagram.data()) : n;
    fields.emplace_back(datagram.data() + at, end - at);
    at = end + 1;
  }
  FUZZ_CHECK(a.fr == fields[0]);
  FUZZ_CHECK(a.sn == fields[1]);
  FUZZ_CHECK(a.version == fields[2]);
  FUZZ_CHECK(a.fr.size() + a.sn.size() + a.version.size() <= n);
  return 0;
}
