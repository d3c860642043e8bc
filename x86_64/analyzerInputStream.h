// The recognition run's analyzer input stream: its bounds in places and in
// audio.
#pragma once

#include "platform/Speech.h"
#include "runtime/Stream.h"

namespace sayro {

// 16 inputs and about a second of audio (one input of any size is always
// taken); the command loop waits for room beyond that.
runtime::Stream<platform::AnalyzerInput> makeAnalyzerInputStream();

}  // namespace sayro
