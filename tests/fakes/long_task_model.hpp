// A scripted model that plays a long background task against the file
// tools, for the task engine's tests and for trying `zorvik task` by hand:
// for a request that names a path (a word with a "/") and a line in double
// quotes, such as
//   append "third line" to /tmp/notes.txt
// it reads first (read_text_file, then list_directory of the folder, while
// they are offered, `read_rounds` rounds), then previews appending the line
// to the file, applies the change id it gets back, and ends with an answer
// streamed over `stream_seconds`. A request without a path is answered with
// a streamed echo over the same time. The play is worked out from the
// messages the client sent, so replies never depend on earlier requests.
#pragma once

#include <optional>

#include "fakes/fake_model_server.hpp"

namespace zorvik::testing {

struct LongTaskScript {
  double stream_seconds = 2.0;
  int read_rounds = 2;
};

// The reply to an Ollama /api/chat body, or nothing for a body that is not
// a chat request.
std::optional<ScriptedReply> play_long_task(const Json& body, const LongTaskScript& script);

}  // namespace zorvik::testing
