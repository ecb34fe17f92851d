// fuzz_cut.cpp -- the receive buffer's cut step, fed a stream in arbitrary chunks.
//
// The input is a stream and a chunk plan. The stream reaches the buffer as the plain receive
// step takes it: each chunk as far as the buffer has room, the rest of it with the next pass.
// What is handed on must be exactly the zero-terminated messages of the stream, in order,
// without those too long for the buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "connection/framing.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> handedOn;

void Record(const char* text) { handedOn.emplace_back(text); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Chunk sizes first, so that the stream keeps its bytes when the plan changes.
  std::vector<size_t> chunks(input.ConsumeIntegralInRange<size_t>(0, 64));
  const bool big = input.ConsumeBool();  // big chunks reach the over-long rule quickly
  for (size_t& c : chunks)
    c = big ? input.ConsumeIntegralInRange<size_t>(512, 3 * kRxBufferSize)
            : input.ConsumeIntegralInRange<size_t>(0, 64);
  // With big chunks each byte but zero stands for a run of up to 28673 copies of itself, so that
  // over-long messages occur; the stream stops growing at four buffers.
  std::string stream = input.ConsumeBytesAsString(input.remaining_bytes());
  if (big) {
    std::string stretched;
    for (char c : stream) {
      if (stretched.size() > 4 * kRxBufferSize) break;
      stretched.append(c == 0 ? 1 : 1 + (static_cast<uint8_t>(c) % 8) * 4096, c);
    }
    stream = std::move(stretched);
  }

  handedOn.clear();
  appState.rxLength = 0;
  appState.rxDiscarding = false;
  appState.rxScanned = 0;
  size_t offset = 0;
  for (size_t i = 0; offset < stream.size(); ++i) {
    // The last chunk in the plan repeats; a plan without chunks takes one byte at a time (4 KiB
    // for a stretched stream, which one byte at a time would take minutes to pass).
    size_t want = chunks.empty() ? (big ? 4096 : 1) : chunks[std::min(i, chunks.size() - 1)];
    if (want == 0) want = 1;
    const size_t room = kRxBufferSize - appState.rxLength;
    const size_t n = std::min({want, room, stream.size() - offset});
    std::memcpy(appState.rxBuffer + appState.rxLength, stream.data() + offset, n);
    appState.rxLength += static_cast<uint32_t>(n);
    offset += n;
    CutMessagesTo(Record);
    FUZZ_CHECK(appState.rxLength < kRxBufferSize);  // a full buffer would stall the receiver
  }

  std::vector<std::string> expected;
  size_t start = 0;
  for (size_t zero; (zero = stream.find('\0', start)) != std::string::npos; start = zero + 1) {
    if (zero - start + 1 <= kRxBufferSize) expected.push_back(stream.substr(start, zero - start));
  }
  FUZZ_CHECK(handedOn == expected);
  // What is held is the stream's unfinished tail; a tail too long for the buffer is being dropped.
  const size_t tail = stream.size() - start;
  if (tail < kRxBufferSize) {
    FUZZ_CHECK(!appState.rxDiscarding && appState.rxLength == tail);
    FUZZ_CHECK(std::memcmp(appState.rxBuffer, stream.data() + start, tail) == 0);
  } else {
    FUZZ_CHECK(appState.rxDiscarding && appState.rxLength == 0);
  }
  return 0;
}
