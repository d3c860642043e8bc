// The standard-input command reader: a thread of its own that reads, cuts
// lines, decodes them and sends the commands to the command stream, which it
// alone produces and finishes. While the stream is full it stops reading, so
// a host that runs ahead is held back by its own pipe.
#include "x86_64/inputCommands.h"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "platform/Error.h"
#include "runtime/waitReady.h"
#include "x86_64/CommandFramer.h"
#include "x86_64/InputCommandDecoder.h"
#include "x86_64/ProbeError.h"
#include "x86_64/audioChunk.h"

namespace sayro {
namespace {

using Producer = runtime::StreamProducer<InputCommand>;

// Audio waiting for the command loop, as base64 text: about a second of it
// (one chunk of any size is always taken).
constexpr std::int64_t kWaitingAudioText = std::int64_t{kSamplesPerSecond} * 2 * 4 / 3;

std::int64_t audioTextOf(const InputCommand& command) {
  return command.data ? static_cast<std::int64_t>(command.data->size()) : 0;
}

// Returns once the stream is finished; writes nothing anywhere.
void readCommands(int descriptor, Producer& producer) {
  const auto readBuffer = std::make_unique<char[]>(CommandFramer::kReadSize);
  CommandFramer framer;
  InputCommandDecoder decoder;
  PaddedLine line;
  for (;;) {
    const ssize_t count = ::read(descriptor, readBuffer.get(), CommandFramer::kReadSize);
    if (count == 0) return producer.finish(std::make_exception_ptr(ProbeError::interrupted));
    if (count < 0) {
      if (errno == EINTR) continue;
      // A host may hand over a non-blocking pipe: wait for input and read
      // again. A hang-up then shows as the end of input.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && runtime::waitReady(descriptor, POLLIN)) continue;
      return producer.finish(std::make_exception_ptr(ProbeError::interrupted));
    }
    if (!framer.append(readBuffer.get(), static_cast<std::size_t>(count))) {
      return producer.finish(std::make_exception_ptr(ProbeError::invalidInput));
    }
    while (framer.nextLine(line)) {
      InputCommand command;
      try {
        command = decoder.decode(line);
      } catch (const platform::Error& error) {
        return producer.finish(std::make_exception_ptr(error));
      }
      const bool last = command.type == "end" || command.type == "cancel";
      // Terminated means the consumer is gone; reading goes on regardless.
      producer.send(std::move(command));
      if (last) return producer.finish();
    }
  }
}

}  // namespace

runtime::StreamConsumer<InputCommand> inputCommands(int descriptor) {
  auto stream = runtime::makeStream<InputCommand>(runtime::kDefaultStreamCapacity,
                                                 runtime::StreamWeight<InputCommand>{kWaitingAudioText, audioTextOf});
  std::thread([descriptor, producer = std::move(stream.producer)]() mutable {
    try {
      readCommands(descriptor, producer);
    } catch (...) {
      // Out of memory, in practice: the run still learns that input ended.
      producer.finish(std::current_exception());
    }
  }).detach();
  return std::move(stream.consumer);
}

}  // namespace sayro
