// The process entry: make sure descriptors 0 to 2 are open, install the
// shipped backend, then run the driver as the main task until the process
// exits.
#include <string>
#include <vector>

#include "platform/SpeechBackend.h"
#include "platform/sphinx/SphinxBackend.h"
#include "runtime/standardDescriptors.h"
#include "x86_64/runProgram.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could take a closed 0, 1 or 2.
  runtime::openStandardDescriptors();
  platform::installBackend(platform::sphinx::makeSphinxBackend());
  sayro::runProgram(std::vector<std::string>(argv, argv + argc));
}
