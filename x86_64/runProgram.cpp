// Runs the driver as the main task and gives the thread to the main executor.
#include "x86_64/runProgram.h"

#include <asio/co_spawn.hpp>

#include <exception>

#include "platform/FatalFailure.h"
#include "runtime/MainExecutor.h"
#include "x86_64/NativeSpeech.h"
#include "x86_64/ProbeError.h"
#include "x86_64/output.h"

namespace sayro {

namespace {

asio::awaitable<void> mainTask(std::vector<std::string> arguments) {
  co_await NativeSpeech::main(std::move(arguments));
  // Nothing is buffered in the process, and the reader thread may still sit
  // in read(): end without running destructors.
  exitProcess(0);
}

}  // namespace

void runProgram(std::vector<std::string> arguments) {
  // An engine that ends the process by itself still gets its error line.
  platform::setFatalFailureHandler([](const platform::Error& error) { errorExit(std::make_exception_ptr(error)); });
  asio::co_spawn(runtime::mainContext(), mainTask(std::move(arguments)), [](std::exception_ptr error) {
    // The driver hands every failure to the error exit itself; this only
    // catches a fault of its own.
    if (error) errorExit(error);
  });
  runtime::serviceForever();
}

}  // namespace sayro
