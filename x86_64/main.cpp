// The process entry: install the shipped backend, run the driver as the main
// task, and service the main executor until the process exits.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/SpeechBackend.h"
#include "platform/sphinx/SphinxBackend.h"
#include "runtime/MainExecutor.h"
#include "x86_64/NativeSpeech.h"

namespace {

asio::awaitable<void> mainTask(std::vector<std::string> arguments) {
  co_await sayro::NativeSpeech::main(std::move(arguments));
  // Nothing is buffered in the process, and the reader thread may still sit
  // in read(): end without running destructors.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::installBackend(platform::sphinx::makeSphinxBackend());
  asio::co_spawn(runtime::mainContext(), mainTask(std::vector<std::string>(argv, argv + argc)), asio::detached);
  runtime::serviceForever();
}
