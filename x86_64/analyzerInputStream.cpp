// The analyzer input stream and its bounds.
#include "x86_64/analyzerInputStream.h"

#include <cstdint>

#include "x86_64/audioChunk.h"

namespace sayro {

namespace {

// The analyzer takes inputs as they come, into a backlog of its own, so this
// only covers the moments its intake is busy; more would only hold up a
// "cancel" queued behind it.
constexpr std::int64_t kWaitingSamples = kSamplesPerSecond;

std::int64_t samplesOf(const platform::AnalyzerInput& input) {
  return input.buffer ? input.buffer->frameLength() : 0;
}

}  // namespace

runtime::Stream<platform::AnalyzerInput> makeAnalyzerInputStream() {
  return runtime::makeStream<platform::AnalyzerInput>(
      runtime::kDefaultStreamCapacity, runtime::StreamWeight<platform::AnalyzerInput>{kWaitingSamples, samplesOf});
}

}  // namespace sayro
