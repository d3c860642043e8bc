// The process entry: install the shipped backend, then run the driver as the
// main task until the process exits.
#include <string>
#include <vector>

#include "platform/SpeechBackend.h"
#include "platform/sphinx/SphinxBackend.h"
#include "x86_64/runProgram.h"

int main(int argc, char** argv) {
  platform::installBackend(platform::sphinx::makeSphinxBackend());
  sayro::runProgram(std::vector<std::string>(argv, argv + argc));
}
