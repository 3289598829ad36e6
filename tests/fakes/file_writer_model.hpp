// A small file-writing model for the fake model server: when the file tools
// are offered and the user's message names a path (a word starting with "/",
// else a word with a "/" or a "."), it previews creating that file with "مرحباً من زورفيك\n", applies the
// change id it gets back, and answers "" after a write or "لم يُكتب الملف: "
// with the tool's message after a refusal or failure. Other requests fall
// through (nothing) to the server's echo.
#pragma once

#include <optional>

#include "fakes/fake_model_server.hpp"

namespace zorvik::testing {

std::optional<ScriptedReply> play_file_writer(const Json& body);

}  // namespace zorvik::testing
