// The analyzer engine of the PocketSphinx backend.
#pragma once

#include <memory>

#include "platform/SpeechBackend.h"
#include "platform/sphinx/ModelCatalogue.h"

namespace platform::sphinx {

// An engine for these modules; the model is chosen by the transcriber's
// locale and loaded only when the analyzer is prepared.
std::unique_ptr<AnalyzerEngine> makeSphinxAnalyzer(const ModelCatalogue& catalogue, const ModuleList& modules);

}  // namespace platform::sphinx
