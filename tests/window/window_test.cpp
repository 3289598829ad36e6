// The window host with the real DesktopAPI, under a virtual display (CTest
// runs this binary through xvfb-run): the page loads from the zorvik scheme,
// bootstraps, sends a chat turn whose tool call is approved in the page's
// own dialog, cannot navigate away or read outside its folder, and closes;
// shutdown runs and the host returns 0.
// The page is driven by a test script added after it loads; it reports
// through a test-only call and closes the window with window.close().
#include <gtest/gtest.h>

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

// Drives the page: a chat turn that asks for approval, approved by a click
// on the dialog's button; then reports what the page showed.
std::string driving_script(const std::string& prompt) {
  return R"JS(
(async () => {
  const wait = async (test, what) => {
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      const value = test();
      if (value) return value;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error("timed out waiting for " + what);
  };
  const report = (value) => window.webkit.messageHandlers.zorvik.postMessage({method: "test.report", args: value});
  try {
    await wait(() => document.documentElement.dataset.ready === "true", "the page");
    const version = document.getElementById("about-version").textContent;
    document.getElementById("prompt").value = )JS" +
         json::dump(prompt) + R"JS(;
    document.getElementById("send").click();
    const dialog = await wait(() => document.querySelector(".dialog.approval"), "the approval");
    const tool = dialog.querySelector(".tool-name").textContent;
    dialog.querySelector(".approve").click();
    await wait(() => !document.getElementById("send").disabled, "the answer");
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
    await report({ok: true, version, tool, dir: document.dir, failed: document.querySelectorAll(".message.failed").length,
                  stayed: location.href === page, traversal});
  } catch (error) {
    await report({ok: false, error: String(error)});
  }
  window.close();
})();
)JS";
}

TEST(Window, ChatTurnWithApprovalThroughThePageThenCloseRunsShutdown) {
  ASSERT_FALSE(window_unavailable_reason().has_value()) << *window_unavailable_reason();
  testing::TempHome home;
  testing::FakeModelServer model;
  model.respond_with("/api/chat", testing::play_file_writer);
  const stdfs::path files = home.path() / "files";
  stdfs::create_directories(files);
  Json settings = testing::home_settings(home, model.url()).to_json();
  settings["policy"]["read_roots"] = Json::array({files.string()});
  settings["policy"]["write_roots"] = Json::array({files.string()});
  const stdfs::path config = home.write("config/zorvik.json", json::dump(settings));
  const stdfs::path target = files / "from-window.txt";

  WindowChannel channel;
  DesktopOptions api_options;
  api_options.config_path = config;
  api_options.home = home.path();
  api_options.page = &channel;
  api_options.ollama_probe_url = model.url() + "/api/version";
  DesktopAPI api(api_options);

  Json report;
  bool shutdown_ran = false;
  WindowHandlers handlers;
  handlers.attach = [&](WindowPage* page) { channel.attach(page); };
  handlers.call = [&](const std::string& method, const Json& arguments) -> Json {
    if (method != "test.report") return api.call(method, arguments);
    report = arguments;
    return nullptr;
  };
  handlers.closed = [&] {
    api.shutdown();
    shutdown_ran = true;
  };
  WindowOptions options;
  options.page_root = materialized_resources() / "ui";
  options.data_directory = home.path() / "webview";
  options.test_script = driving_script("أنشئ ملف " + target.string());

  EXPECT_EQ(run_window(options, handlers), 0);
  EXPECT_TRUE(shutdown_ran);
  EXPECT_EQ(calls_left_running(), 0);
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  ASSERT_TRUE(report.value("ok", false)) << json::dump(report);
  EXPECT_EQ(report["version"], "2.0.0rc12");
  EXPECT_EQ(report["tool"], "apply_file_change");
  EXPECT_EQ(report["dir"], "rtl");
  EXPECT_EQ(report["failed"], 0);
  EXPECT_EQ(report["stayed"], true);
  EXPECT_EQ(report["traversal"], "not found");
  std::ifstream written(target);
  const std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "مرحباً من زورفيك\n");
  EXPECT_TRUE(stdfs::exists(home.path() / "webview")) << "the page's storage lives under the home";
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
