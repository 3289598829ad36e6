// The window host with the real DesktopAPI, under a virtual display (CTest
// runs this binary through xvfb-run): the page loads from the zorvik scheme,
// bootstraps, sends a chat turn whose file write is approved in the page's
// own dialog after its diff was shown, cannot navigate away or read outside
// its folder, follows the language switch with the window's title, and
// closes; shutdown runs and the host returns 0. A second turn is stopped
// mid-stream from the page.
// The page is driven by a test script added after it loads; it reports
// through a test-only call and closes the window with window.close().
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "fakes/fake_model_server.hpp"
#include "fakes/file_writer_model.hpp"
#include "fakes/home_settings.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/desktop/page_files.hpp"
#include "zorvik/desktop/window.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

class WindowChannel : public PageChannel {
 public:
  void attach(WindowPage* page) {
    std::lock_guard lock(mutex_);
    page_ = page;
  }
  bool ask_approval(const Json& request) override {
    std::lock_guard lock(mutex_);
    return page_ && page_->ask_approval(request);
  }
  void publish(const Json& event) override {
    std::lock_guard lock(mutex_);
    if (page_) page_->publish(event);
  }

 private:
  std::mutex mutex_;
  WindowPage* page_ = nullptr;
};

// The page-side helpers every driving script starts with: wait for a
// condition, report to the test, ask the test something.
constexpr const char* SCRIPT_HELPERS = R"JS(
  const wait = async (test, what) => {
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      const value = test();
      if (value) return value;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error("timed out waiting for " + what);
  };
  // The host answers with the result's JSON text.
  const ask = async (method, args) => JSON.parse(await window.webkit.messageHandlers.zorvik.postMessage({method, args}));
  const report = (value) => ask("test.report", value);
  const send = (text) => {
    document.getElementById("prompt").value = text;
    document.getElementById("send").click();
  };
  // Where the characters of `element`'s text lie on screen, from the
  // left, in reading order; whether its first character is the leftmost
  // and (when `both_ends`) its last the rightmost: a left-to-right run in
  // order.
  const lefts = (element) => {
    const x = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let index = 0; index < node.nodeValue.length; ++index) {
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + 1);
        x.push(range.getBoundingClientRect().left);
      }
    }
    return x;
  };
  const in_order = (element, both_ends) => {
    const x = lefts(element);
    return x.every((left) => left >= x[0]) && x[x.length - 1] > x[0] &&
      (!both_ends || x.every((left) => left <= x[x.length - 1]));
  };
  const turn_ended = () => wait(() => !document.getElementById("send").hidden &&
    document.querySelector(".message.assistant:last-child .message-text:not(.pending):not(.streaming)"), "the answer");
)JS";

// Wraps `body` (which may use the helpers) so that a failure is reported
// too and the window closes at the end.
std::string driving_script(const std::string& body) {
  return std::string("(async () => {\n") + SCRIPT_HELPERS + "  try {\n" +
         "    await wait(() => document.documentElement.dataset.ready === \"true\", \"the page\");\n" + body +
         "  } catch (error) {\n    await report({ok: false, error: String(error)});\n  }\n  window.close();\n})();\n";
}

// A temporary home whose settings name the fake model server and one
// folder the agent may read and write.
struct WindowHome {
  testing::TempHome home;
  stdfs::path files;
  stdfs::path config;

  explicit WindowHome(const std::string& model_url) {
    files = home.path() / "files";
    stdfs::create_directories(files);
    Json settings = testing::home_settings(home, model_url).to_json();
    settings["policy"]["read_roots"] = Json::array({files.string()});
    settings["policy"]["write_roots"] = Json::array({files.string()});
    config = home.write("config/zorvik.json", json::dump(settings));
  }
};

struct WindowRun {
  Json report;
  bool shutdown_ran = false;
  int status = -1;
};

// Runs the window on `home` with the real DesktopAPI until the page's
// script closes it. The script's "test.window_title" call answers whether a
// window with that title exists (asked of the X server with xdotool).
WindowRun run_page(WindowHome& home, const std::string& model_url, const std::string& script) {
  WindowChannel channel;
  DesktopOptions api_options;
  api_options.config_path = home.config;
  api_options.home = home.home.path();
  api_options.page = &channel;
  api_options.ollama_probe_url = model_url + "/api/version";
  DesktopAPI api(api_options);

  WindowRun run;
  WindowHandlers handlers;
  handlers.attach = [&](WindowPage* page) { channel.attach(page); };
  handlers.call = [&](const std::string& method, const Json& arguments) -> Json {
    if (method == "test.report") {
      run.report = arguments;
      return nullptr;
    }
    if (method == "test.window_title") {
      const auto found = process::run({"xdotool", "search", "--name", "^" + arguments.get<std::string>() + "$"});
      return found.succeeded() && !found.standard_output.empty();
    }
    return api.call(method, arguments);
  };
  handlers.closed = [&] {
    api.shutdown();
    run.shutdown_ran = true;
  };
  WindowOptions options;
  options.page_root = materialized_resources() / "ui";
  options.data_directory = home.home.path() / "webview";
  options.test_script = driving_script(script);
  run.status = run_window(options, handlers);
  return run;
}

// A chat turn whose file write is approved in the page's dialog after its
// diff was shown; the page then tries to leave and to read outside its
// folder, and switches to English (the window's title follows).
std::string approval_script(const std::string& prompt) {
  return "    const version = document.getElementById(\"about-version\").textContent;\n"
         "    send(" + json::dump(prompt) + R"JS();
    const dialog = await wait(() => document.querySelector(".dialog.approval"), "the approval");
    await new Promise((resolve) => setTimeout(resolve, 200));
    const tool = dialog.querySelector(".tool-name").textContent;
    const added_cell = dialog.querySelector(".diff-added .diff-text");
    const file_name = dialog.querySelector(".approval-file bdi");
    const added = added_cell?.textContent ?? null;
    const file = file_name?.textContent ?? null;
    // On screen: the diff line's "+" on its left, the path in reading order
    // in the dialog and in the person's own message.
    const plus_first = added_cell ? in_order(added_cell, false) : null;
    const file_in_order = file_name ? in_order(file_name, true) : null;
    const asked_path = document.querySelector(".message.user .message-text .ltr");
    const message_path_in_order = asked_path ? in_order(asked_path, true) : null;
    dialog.querySelector(".approve").click();
    await turn_ended();
    // Leaving the page is refused (a closed loopback port, never reached);
    // were it allowed, this script would end here and never report.
    const page = location.href;
    location.href = "http://127.0.0.1:9/elsewhere";
    await new Promise((resolve) => setTimeout(resolve, 500));
    let traversal = "served";
    try {
      await fetch("zorvik://app/%2e%2e/%2e%2e/etc/passwd");
    } catch (error) {
      traversal = "not found";
    }
    const dir = document.dir;
    const arabic_title = await ask("test.window_title", "زورفيك - وكيلك الذكي");
    document.getElementById("language-switch").click();
    await wait(() => document.documentElement.lang === "en", "English");
    await new Promise((resolve) => setTimeout(resolve, 300));
    const english_title = await ask("test.window_title", "Zorvik - your smart agent");
    await report({ok: true, version, tool, added, file, plus_first, file_in_order, message_path_in_order, dir, failed: document.querySelectorAll(".message.failed").length,
                  stayed: location.href === page, traversal, arabic_title, english_title});
)JS";
}

TEST(Window, ChatTurnWithADiffApprovalThroughThePageThenCloseRunsShutdown) {
  ASSERT_FALSE(window_unavailable_reason().has_value()) << *window_unavailable_reason();
  testing::FakeModelServer model;
  model.respond_with("/api/chat", testing::play_file_writer);
  WindowHome home(model.url());
  const stdfs::path target = home.files / "من-النافذة.txt";

  const WindowRun run = run_page(home, model.url(), approval_script("أنشئ ملف " + target.string()));

  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.shutdown_ran);
  EXPECT_EQ(calls_left_running(), 0);
  const Json& report = run.report;
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  ASSERT_TRUE(report.value("ok", false)) << json::dump(report);
  EXPECT_EQ(report["version"], "2.0.0rc12");
  EXPECT_EQ(report["tool"], "apply_file_change");
  EXPECT_EQ(report["dir"], "rtl");
  EXPECT_EQ(report["added"], "+مرحباً من زورفيك");
  EXPECT_EQ(report["file"], target.string());
  EXPECT_EQ(report["plus_first"], true) << "the diff line reads left to right";
  EXPECT_EQ(report["file_in_order"], true) << "the approval's path reads in order";
  EXPECT_EQ(report["message_path_in_order"], true) << "the path in the person's message reads in order";
  EXPECT_EQ(report["failed"], 0);
  EXPECT_EQ(report["stayed"], true);
  EXPECT_EQ(report["traversal"], "not found");
  EXPECT_EQ(report["arabic_title"], true);
  EXPECT_EQ(report["english_title"], true) << "the window's title follows the page's language";
  std::ifstream written(target);
  const std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "مرحباً من زورفيك\n");
  EXPECT_TRUE(stdfs::exists(home.home.path() / "webview")) << "the page's storage lives under the home";
}

TEST(Window, StopEndsTheStreamAndKeepsWhatWasShown) {
  ASSERT_FALSE(window_unavailable_reason().has_value()) << *window_unavailable_reason();
  testing::FakeModelServer model;
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) words.push_back("كلمة" + std::to_string(i) + " ");
  testing::ScriptedReply slow = testing::ollama::stream(words);
  slow.delay_between = std::chrono::milliseconds(30);
  std::atomic<bool> closed_by_client = false;
  slow.on_client_gone = [&] { closed_by_client = true; };
  model.enqueue("/api/chat", slow);
  WindowHome home(model.url());

  const WindowRun run = run_page(home, model.url(), R"JS(
    send("اكتب نصاً طويلاً");
    await wait(() => (document.querySelector(".message-text.streaming")?.textContent.length ?? 0) > 40, "the stream");
    const stop_in_place = !document.getElementById("stop").hidden && document.getElementById("send").hidden;
    document.getElementById("stop").click();
    await turn_ended();
    await report({ok: true, stop_in_place, marked: document.querySelector(".message.assistant.stopped .stopped-mark") !== null,
                  shown: document.querySelector(".message.assistant .message-text").textContent.trim()});
)JS");

  EXPECT_EQ(run.status, 0);
  const Json& report = run.report;
  ASSERT_TRUE(report.value("ok", false)) << json::dump(report);
  EXPECT_EQ(report["stop_in_place"], true);
  EXPECT_EQ(report["marked"], true);
  EXPECT_TRUE(closed_by_client) << "the model stream's connection was closed";
  const std::string shown = report.value("shown", "");
  EXPECT_FALSE(shown.empty());
  EXPECT_LT(shown.size(), std::string("كلمة399 ").size() * 300) << "the answer was cut";
  // What the page showed is what is stored, marked as stopped.
  DesktopOptions api_options;
  api_options.config_path = home.config;
  api_options.home = home.home.path();
  DesktopAPI api(api_options);
  const Json stored = api.call("get_current_conversation", Json::array());
  ASSERT_FALSE(stored["messages"].empty()) << json::dump(stored);
  const Json& answer = stored["messages"].back();
  EXPECT_EQ(answer["role"], "assistant");
  EXPECT_EQ(text::trim(answer.value("content", "")), shown);
  EXPECT_EQ(answer["metadata"].value("stopped", false), true);
}

TEST(WindowScheme, ServesOnlyFilesInsideThePageFolder) {
  testing::TempDir root;
  std::ofstream(root.path() / "index.html") << "<!doctype html>";
  stdfs::create_directories(root.path() / "vendor");
  std::ofstream(root.path() / "vendor" / "lib.js") << "export default 1;";
  std::ofstream(root.path().parent_path() / (root.path().filename().string() + "-secret.txt")) << "no";
  stdfs::create_symlink("/etc/hostname", root.path() / "link.txt");
  const struct {
    const char* path;
    const char* served;  // relative to the root, "" when refused
  } rows[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/vendor/lib.js", "vendor/lib.js"},
      {"/vendor%2Flib.js", "vendor/lib.js"},
      {"/index.html?x=1#top", "index.html"},
      {"/../index.html", ""},
      {"/vendor/../index.html", ""},
      {"/%2e%2e/index.html", ""},
      {"/%2E%2E%2Fetc%2Fpasswd", ""},
      {"/..%2f..%2fetc/passwd", ""},
      {"/vendor\\..\\index.html", ""},
      {"//etc/passwd", ""},
      {"/./index.html", ""},
      {"/index.html%00.js", ""},
      {"/%zz", ""},
      {"/link.txt", ""},
      {"/missing.js", ""},
      {"/vendor", ""},
      {"index.html", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto file = page_file(root.path(), row.path);
    if (*row.served == '\0') {
      EXPECT_FALSE(file.has_value()) << file->string();
    } else {
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(*file, stdfs::canonical(root.path() / row.served));
    }
  }
  stdfs::remove(root.path().parent_path() / (root.path().filename().string() + "-secret.txt"));
  EXPECT_EQ(page_content_type("a/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(page_content_type("styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(page_content_type("zorvik.png"), "image/png");
}

}  // namespace
}  // namespace zorvik
