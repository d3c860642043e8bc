// The analyzer engine of the PocketSphinx backend.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/SpeechBackend.h"
#include "platform/sphinx/ModelCatalogue.h"

namespace platform::sphinx {

// An engine for these modules; the model is chosen by the transcriber's
// locale and loaded only when the analyzer is prepared.
std::unique_ptr<AnalyzerEngine> makeSphinxAnalyzer(const ModelCatalogue& catalogue, const ModuleList& modules);

// The most audio, in samples, that the analyzer of this engine held waiting
// for the decoder at once; 0 for another engine or one never started.
std::int64_t largestBacklogSamples(const AnalyzerEngine& engine);

}  // namespace platform::sphinx
