// The window on GTK 3 + WebKitGTK 4.1.
//
// Threads: GTK and WebKit are touched only on the thread that runs
// run_window (the UI thread). Page calls run on worker threads of their
// own; their answers, approvals and events come back through post_to_ui().
// Every GLib callback goes through a firewall: no exception unwinds into C
// frames, and every page call gets an answer.
#include "zorvik/desktop/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvik/desktop/page_files.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// The start-up title; on_title_changed replaces it once the page sets a non-empty title.
constexpr const char* WINDOW_TITLE = "زورفيك - وكيلك الذكي";
// The default size; the smaller minimum below is applied as a geometry hint in build.
constexpr int WINDOW_WIDTH = 1320;
constexpr int WINDOW_HEIGHT = 860;
constexpr int MINIMUM_WIDTH = 980;
constexpr int MINIMUM_HEIGHT = 680;
// Used for both the GTK window's CSS and the web view's background, so the two match before the
// page paints.
constexpr const char* BACKGROUND = "#07111f";
constexpr const char* SCHEME = "zorvik";
// The prefix that serving, page calls, approvals, events and navigation all check the current or
// requested address against.
constexpr const char* PAGE_ORIGIN = "zorvik://app/";
constexpr const char* PAGE_URL = "zorvik://app/index.html";
// Must match the detail of the "script-message-with-reply-received::zorvik" signal connected in
// make_view.
constexpr const char* HANDLER_NAME = "zorvik";
// Sent with every file the scheme serves, together with the content type and nosniff.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
// Run as a function body whose parameter arg comes from script_argument; awaiting lets the page
// answer with a promise.
constexpr const char* APPROVAL_SCRIPT = "return await window.zorvikApproval(JSON.parse(arg));";
// The typeof guard keeps a page without the handler from raising a script error.
constexpr const char* EVENT_SCRIPT =
    "if (typeof window.zorvikEvent === 'function') window.zorvikEvent(JSON.parse(arg));";
// How long a closing window waits for page calls still running.
constexpr auto CALL_DRAIN = std::chrono::seconds(3);

// Set once by run_window after the drain and read by calls_left_running.
std::atomic<int> left_running{0};

// substr clamps to the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Runs `work` on the UI thread. Exceptions stop there.
void post_to_ui(std::function<void()> work) {
  // GLib takes only a gpointer, so the work is boxed on the heap; the destroy notify frees it once
  // the source is removed after its single run.
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& error) {
          std::cerr << "zorvik window: " << error.what() << "\n";
        } catch (...) {
          std::cerr << "zorvik window: unknown failure\n";
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One argument for call_async_javascript_function: {"arg": text}.
GVariant* script_argument(const std::string& text) {
  // Builds the a{sv} dictionary whose "arg" entry becomes the script's arg parameter.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "arg", "s", text.c_str());
  return g_variant_dict_end(&dict);
}

// Lets unique_ptr drop a GObject reference instead of deleting the object.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPointer = std::unique_ptr<T, GObjectUnref>;

// One approval asked of the page; the first answer counts.
struct Approval {
  std::mutex mutex;
  std::condition_variable answered_signal;
  std::optional<bool> answer;
  // Handed to the script call so that a withdrawal or refusal also aborts the running script call.
  GObjectPointer<GCancellable> cancellable{g_cancellable_new()};

  // Later answers are ignored: whichever of page answer, withdrawal or refusal comes first wins.
  void answer_with(bool approved) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer = approved;
    }
    // Notified after the lock is released, so the woken waiter can take the mutex at once.
    answered_signal.notify_all();
  }

  // No time limit: returns only after answer_with ran, from the page's answer, a withdrawal or a
  // refusal on reload, crash or close.
  bool wait() {
    std::unique_lock lock(mutex);
    answered_signal.wait(lock, [this] { return answer.has_value(); });
    return *answer;
  }
};

// A page call waiting for its answer on the UI thread.
struct PendingReply {
  // Both pointers carry references of their own, taken in receive_call and released by the
  // destructor.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::optional<std::string> result;  // JSON text
  std::string error;

  // Must run on the UI thread; a result answers the page's promise, otherwise the error text
  // rejects it.
  void send() const {
    if (result) {
      // The JSON text itself, which the page parses: one string crosses to
      // the page far faster than the object graph built from it would.
      GObjectPointer<JSCValue> value(jsc_value_new_string(context, result->c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      return;
    }
    webkit_script_message_reply_return_error_message(reply, error.c_str());
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Owned by shared_ptr so that worker threads and posted work can keep the host alive past
// run_window's own reference.
class Host : public WindowPage, public std::enable_shared_from_this<Host> {
 public:
  Host(WindowOptions options, WindowHandlers handlers)
      : options_(std::move(options)), handlers_(std::move(handlers)) {}

  void build();
  // The page load is started before the window is shown, after build attached the page to the
  // handlers.
  void show() {
    webkit_web_view_load_uri(view_, PAGE_URL);
    gtk_widget_show_all(window_);
  }
  // After the main loop ended: waits a while for the page calls still
  // running and returns how many are left.
  int drain_calls();

  // An empty stop token never fires, so only the page or a refusal ends the wait.
  bool ask_approval(const Json& request) override { return ask_approval_until(request, {}); }
  bool ask_approval_until(const Json& request, std::stop_token stop) override;
  void publish(const Json& event) override;

  // Public so run_window can register it for SIGINT and SIGTERM.
  static gboolean on_stop_signal(gpointer self);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_approval_answered(GObject* source, GAsyncResult* result, gpointer holder);

  GtkWidget* make_view();
  void serve(WebKitURISchemeRequest* request) const;
  void receive_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_call(std::string method, Json arguments, std::unique_ptr<PendingReply> pending);
  void start_approval(const std::shared_ptr<Approval>& approval, const std::string& argument);
  void refuse_pending_approvals();
  void hand_over_link(const std::string& url);
  bool showing_our_page() const;

  const WindowOptions options_;
  const WindowHandlers handlers_;
  // UI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPointer<WebKitWebContext> context_;
  GObjectPointer<WebKitUserContentManager> content_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable calls_finished_;
  // Set by on_destroy; from then on no approval is asked and no event is sent.
  bool closing_ = false;
  // Raised on the UI thread before a call's worker starts and lowered by that worker, so
  // drain_calls sees every call.
  int calls_running_ = 0;
  // The approvals still waiting, so a reload, crash or close can refuse each one.
  std::vector<std::shared_ptr<Approval>> approvals_;
};

void Host::build() {
  g_set_prgname("zorvik");
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), WINDOW_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry minimum{};
  minimum.min_width = MINIMUM_WIDTH;
  minimum.min_height = MINIMUM_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (!options_.icon.empty()) {
    GError* error = nullptr;
    // A missing or unreadable icon only clears the error; the window opens without it.
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window_), options_.icon.c_str(), &error)) g_clear_error(&error);
  }
  GObjectPointer<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = std::string("window { background-color: ") + BACKGROUND + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window_), make_view());
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Called before show loads the page, matching the handlers' rule that attach comes before the
  // load.
  handlers_.attach(this);
}

GtkWidget* Host::make_view() {
  const std::string data = options_.data_directory.string();
  // The cache lives in a folder inside the data directory.
  const std::string cache = (options_.data_directory / "cache").string();
  GObjectPointer<WebKitWebsiteDataManager> storage(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(storage.get()));
  webkit_web_context_register_uri_scheme(context_.get(), SCHEME, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // The scheme is registered as secure and CORS-enabled for the page served through it.
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

  content_.reset(webkit_user_content_manager_new());
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(content_.get(), "script-message-with-reply-received::zorvik", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), HANDLER_NAME, nullptr);
  if (options_.test_script) {
    // Injected into the top frame only, at document end after each load.
    WebKitUserScript* script =
        webkit_user_script_new(options_.test_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    // Only our reference is dropped here once the script has been added to the manager.
    webkit_user_script_unref(script);
  }

  GObjectPointer<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // The page needs no GPU; software drawing also works on virtual displays.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content_.get(), "settings", settings.get(),
                                              nullptr));
  view_ = WEBKIT_WEB_VIEW(widget);
  GdkRGBA background;
  gdk_rgba_parse(&background, BACKGROUND);
  webkit_web_view_set_background_color(view_, &background);
  // Every view signal receives the raw host pointer; on_destroy nulls view_ and window_ so later
  // posted work finds them gone.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  return widget;
}

// ---- the page's files --------------------------------------------------------

void Host::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  // An exception still finishes the request with an error, so WebKit never waits on an unanswered
  // request.
  try {
    static_cast<Host*>(self)->serve(request);
  } catch (const std::exception& error) {
    GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, error.what());
    webkit_uri_scheme_request_finish_error(request, failure);
    g_error_free(failure);
  }
}

void Host::serve(WebKitURISchemeRequest* request) const {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only requests on the page's origin are served: another host under the same scheme, or no path,
  // ends as not found.
  const auto file = starts_with(uri, PAGE_ORIGIN) && path ? page_file(options_.page_root, path) : std::nullopt;
  std::string body;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!file) {
    GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, failure);
    g_error_free(failure);
    return;
  }
  // g_bytes_new copies the body, and the stream keeps its own reference, so dropping ours here is
  // fine.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPointer<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPointer<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  const std::string type = page_content_type(*file);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Headers given here replace the content type set above: it goes in too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- page calls --------------------------------------------------------------

bool Host::showing_our_page() const {
  // False after destroy (view_ null) and before any address is loaded.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && starts_with(uri, PAGE_ORIGIN);
}

gboolean Host::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  try {
    static_cast<Host*>(self)->receive_call(value, reply);
  } catch (const std::exception& error) {
    webkit_script_message_reply_return_error_message(reply, error.what());
  }
  // TRUE tells WebKit the message is answered or will be, including the error replies above.
  return TRUE;
}

void Host::receive_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  // A call from any other page is rejected at once and never reaches the API.
  if (!showing_our_page()) {
    webkit_script_message_reply_return_error_message(reply, "calls are answered for the Zorvik page only");
    return;
  }
  gchar* text = jsc_value_to_json(value, 0);
  const std::optional<Json> message = text ? json::try_parse(text) : std::nullopt;
  g_free(text);
  // A call must be an object with a string "method"; anything else is rejected before a worker
  // starts.
  if (!message || !message->is_object() || !message->contains("method") || !(*message)["method"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "a call is {method, args}");
    return;
  }
  // Built in place: a copy would release the reply and context twice.
  std::unique_ptr<PendingReply> pending(new PendingReply{
      webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), std::nullopt, ""});
  // A missing "args" is handed on as null.
  const Json arguments = message->contains("args") ? (*message)["args"] : Json(nullptr);
  {
    std::lock_guard lock(mutex_);
    ++calls_running_;
  }
  // The thread holds a shared_ptr to the host, keeping it alive if the call outlasts the window;
  // it is detached and counted in calls_running_.
  std::thread(&Host::run_call, shared_from_this(), (*message)["method"].get<std::string>(), arguments,
              std::move(pending))
      .detach();
}

// Worker thread: the call itself, then its answer through the UI thread.
void Host::run_call(std::string method, Json arguments, std::unique_ptr<PendingReply> pending) {
  try {
    // The handler's JSON is turned into text here so the UI thread only passes on a string.
    pending->result = json::dump(handlers_.call(method, arguments));
  } catch (const std::exception& error) {
    pending->error = error.what();
  } catch (...) {
    pending->error = "unknown failure";
  }
  // std::function needs a copyable callable, so the single-owner reply is moved into a shared_ptr.
  post_to_ui([answer = std::shared_ptr<PendingReply>(std::move(pending))] { answer->send(); });
  {
    std::lock_guard lock(mutex_);
    --calls_running_;
  }
  calls_finished_.notify_all();
}

// Waits at most CALL_DRAIN for the count to reach zero; with two calls still running after three
// seconds it returns 2.
int Host::drain_calls() {
  std::unique_lock lock(mutex_);
  calls_finished_.wait_for(lock, CALL_DRAIN, [this] { return calls_running_ == 0; });
  return calls_running_;
}

// ---- approvals and events ----------------------------------------------------

bool Host::ask_approval_until(const Json& request, std::stop_token stop) {
  auto approval = std::make_shared<Approval>();
  {
    std::lock_guard lock(mutex_);
    // A closing window refuses at once, before anything is queued for the UI thread.
    if (closing_) return false;
    // Registered before the question is posted, so a refusal that runs in between still reaches
    // it.
    approvals_.push_back(approval);
  }
  // WebKit is touched only on the UI thread, so the script call is posted there while this thread
  // waits.
  post_to_ui([self = shared_from_this(), approval, argument = json::dump(request)] {
    self->start_approval(approval, argument);
  });
  bool approved = false;
  {
    // A withdrawn question is refused; the page closes its dialog on the
    // "approval.withdrawn" event.
    std::stop_callback withdraw(stop, [&approval] {
      g_cancellable_cancel(approval->cancellable.get());
      approval->answer_with(false);
    });
    approved = approval->wait();
  }
  std::lock_guard lock(mutex_);
  // The stop callback is gone by here, so nothing can touch this approval after it leaves the
  // list.
  std::erase(approvals_, approval);
  return approved;
}

void Host::start_approval(const std::shared_ptr<Approval>& approval, const std::string& argument) {
  // After close view_ is null, and a foreign page cannot answer: both refuse.
  if (!view_ || !showing_our_page()) {
    approval->answer_with(false);
    return;
  }
  webkit_web_view_call_async_javascript_function(view_, APPROVAL_SCRIPT, -1, script_argument(argument), nullptr,
                                                 nullptr, approval->cancellable.get(), on_approval_answered,
                                                 new std::shared_ptr<Approval>(approval));
}

// Runs on the UI thread also for a cancelled call, which then carries an error and counts as
// refused.
void Host::on_approval_answered(GObject* source, GAsyncResult* result, gpointer holder) {
  std::unique_ptr<std::shared_ptr<Approval>> approval(static_cast<std::shared_ptr<Approval>*>(holder));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Approved only for a value, no error and a truthy answer: 0, "", null and undefined all refuse.
  const bool approved = value && !error && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  (*approval)->answer_with(approved);
}

// A page that reloads, crashes or closes can no longer answer: every
// waiting approval is refused.
void Host::refuse_pending_approvals() {
  // Copied under the lock so that answer_with and the cancels run without holding mutex_.
  std::vector<std::shared_ptr<Approval>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = approvals_;
  }
  for (const auto& approval : waiting) {
    g_cancellable_cancel(approval->cancellable.get());
    approval->answer_with(false);
  }
}

void Host::publish(const Json& event) {
  {
    std::lock_guard lock(mutex_);
    // After close events are dropped rather than queued.
    if (closing_) return;
  }
  post_to_ui([self = shared_from_this(), text = json::dump(event)] {
    // Checked again on the UI thread, since the page may have changed or closed after the event
    // was posted.
    if (!self->view_ || !self->showing_our_page()) return;
    // Fire and forget: no cancellable and no callback, so a failing script goes unnoticed.
    webkit_web_view_call_async_javascript_function(self->view_, EVENT_SCRIPT, -1, script_argument(text), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  });
}

// ---- navigation and lifetime -------------------------------------------------

gboolean Host::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
  // Response decisions keep WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = requested ? requested : "";
  // Only navigations within the page's origin proceed; new-window requests, even to the same
  // origin, fall through and are ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, PAGE_ORIGIN)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Among the ignored ones, only http and https links from a user gesture leave the window: a
  // clicked https link is opened externally, a scripted redirect is simply dropped.
  if ((starts_with(uri, "http://") || starts_with(uri, "https://")) && webkit_navigation_action_is_user_gesture(action)) {
    static_cast<Host*>(self)->hand_over_link(uri);
  }
  return TRUE;
}

void Host::hand_over_link(const std::string& url) {
  if (!handlers_.open_external) return;
  // Run on a detached thread with its own copy of the handler, so the UI thread never waits on it
  // and the host need not outlive it.
  std::thread([handler = handlers_.open_external, url] {
    try {
      handler(url);
    } catch (...) {
      // A refused or failing link changes nothing in the window.
    }
  }).detach();
}

// The window's title follows the page's, which follows its language; an
// empty title leaves the start-up one.
void Host::on_title_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(static_cast<Host*>(self)->window_), title);
}

void Host::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A page that starts loading anew cannot answer the previous page's questions.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Host*>(self)->refuse_pending_approvals();
}

void Host::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
  static_cast<Host*>(self)->refuse_pending_approvals();
  // A crashed web process is replaced by loading the page again.
  webkit_web_view_load_uri(view, PAGE_URL);
}

// The page's window.close() closes the window as the user would.
void Host::on_view_close(WebKitWebView*, gpointer self) {
  gtk_window_close(GTK_WINDOW(static_cast<Host*>(self)->window_));
}

gboolean Host::on_stop_signal(gpointer self) {
  auto* host = static_cast<Host*>(self);
  if (host->window_) gtk_window_close(GTK_WINDOW(host->window_));
  // CONTINUE keeps the source until run_window removes it; a signal after close finds window_ null
  // and does nothing.
  return G_SOURCE_CONTINUE;
}

void Host::on_destroy(GtkWidget*, gpointer self) {
  auto* host = static_cast<Host*>(self);
  {
    std::lock_guard lock(host->mutex_);
    // Set first, so approvals and events arriving from here on are refused rather than queued.
    host->closing_ = true;
  }
  host->refuse_pending_approvals();
  // Nulled so work posted after close sees no view and no window.
  host->view_ = nullptr;
  host->window_ = nullptr;
  gtk_main_quit();
}

}  // namespace

std::optional<std::string> window_unavailable_reason() {
  // Computed on the first call only: a non-empty DISPLAY or WAYLAND_DISPLAY and a successful
  // gtk_init_check give no reason, and later calls return the cached answer without initialising
  // again.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 && *x11) || (wayland && *wayland)) {
      if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
    }
    return "No display to open the window on: run `zorvik --browser` to use Zorvik in a browser.";
  }();
  return reason;
}

int run_window(const WindowOptions& options, const WindowHandlers& handlers) {
  if (const auto reason = window_unavailable_reason()) {
    std::cerr << *reason << "\n";
    return 1;
  }
  // Created with make_shared, which shared_from_this in calls, approvals and events relies on.
  auto host = std::make_shared<Host>(options, handlers);
  host->build();
  host->show();
  // SIGINT and SIGTERM close the window as the user would.
  const guint interrupt = g_unix_signal_add(SIGINT, Host::on_stop_signal, host.get());
  const guint terminate = g_unix_signal_add(SIGTERM, Host::on_stop_signal, host.get());
  gtk_main();
  g_source_remove(interrupt);
  g_source_remove(terminate);
  try {
    // attach(nullptr) comes before closed, as the handlers' rules require; a throwing handler is
    // only reported.
    handlers.attach(nullptr);
    if (handlers.closed) handlers.closed();
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
  }
  // Runs after closed, so calls still running get the drain time before being counted as left.
  left_running = host->drain_calls();
  return 0;
}

// Zero until a run_window has finished.
int calls_left_running() { return left_running; }

}  // namespace zorvik
