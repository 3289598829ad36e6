// Runs the fake model server by hand:
//   build/tests/fakes/fake_model_server [--port 11434]
// then point models.ollama_url at it (ZORVIK_HOME with a settings file) or
// use the default port and try `zorvik chat hello`. The same server answers
// chat completions: with `--port 8080` it stands in for a llama.cpp server at
// the default address (`zorvik chat --provider llama_cpp --model any hello`).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/fake_model_server.hpp"

namespace {
volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 11434;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    zorvik::testing::FakeModelServer server(port);
    std::cout << "fake model server on " << server.url() << std::endl;
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
