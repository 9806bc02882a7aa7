// The native window on Linux: a GTK 3 window holding a WebKitGTK view, with a small bridge that
// lets the page ask the host for a folder (window.tonwart.pick_folder()).
// Like all of GTK, show_window must run on the thread that owns the process's GTK state (the main one).
// Built as a module of its own that the program loads only when it shows a window, so a headless
// or browser-mode process never maps WebKit and GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/platform.h"

namespace tonwart::platform {

namespace {

// Runs before the page's own scripts. Each call gets an id; the host answers by calling _resolve.
constexpr const char* BRIDGE_JS = R"JS(
(() => {
  const waiting = new Map();
  let next = 0;
  const bridge = {
    pick_folder(lang) {
      return new Promise((resolve) => {
        const id = ++next;
        waiting.set(id, resolve);
        window.webkit.messageHandlers.tonwart.postMessage({call: "pick_folder", id, lang: String(lang ?? "")});
      });
    },
  };
  Object.defineProperty(bridge, "_resolve", {
    value(id, result) {
      const resolve = waiting.get(id);
      waiting.delete(id);
      if (resolve) resolve(result);
    },
  });
  window.tonwart = Object.freeze(bridge);
})();
)JS";

struct WindowState {
  JsApi* api = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;       // only the page we loaded may use the bridge
  std::deque<int> waiting;  // ids of pick_folder calls not answered yet
  guint idle = 0;           // the idle source answering them, 0 when none
  bool closed = false;
};

// "http://127.0.0.1:8080/?t=x" → "http://127.0.0.1:8080/"
std::string origin_of(const std::string& address) {
  std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return address;
  std::size_t slash = address.find('/', scheme + 3);
  return slash == std::string::npos ? address + "/" : address.substr(0, slash + 1);
}

// Answers one call per run, from an idle source rather than inside the message signal, so the
// chooser's own main loop does not nest inside WebKit's message delivery. GLib does not re-enter a
// running source, so calls arriving meanwhile wait their turn.
gboolean answer_calls(gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  int id = state->waiting.front();
  state->waiting.pop_front();
  std::optional<std::string> folder = state->api->pick_folder();
  if (!state->closed) {
    // A JSON string literal in pure ASCII: whatever the path holds, it stays one JavaScript value.
    std::string literal =
        folder ? nlohmann::json(*folder).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
               : "null";
    std::string script = "window.tonwart._resolve(" + std::to_string(id) + ", " + literal + ");";
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  if (!state->closed && !state->waiting.empty()) return G_SOURCE_CONTINUE;
  state->idle = 0;
  return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const char* uri = webkit_web_view_get_uri(state->view);
  if (uri == nullptr || std::string(uri).rfind(state->origin, 0) != 0) return;

  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_object(value)) return;
  JSCValue* call = jsc_value_object_get_property(value, "call");
  JSCValue* id = jsc_value_object_get_property(value, "id");
  JSCValue* lang = jsc_value_object_get_property(value, "lang");
  char* name = jsc_value_to_string(call);
  if (g_strcmp0(name, "pick_folder") == 0 && jsc_value_is_number(id)) {
    if (jsc_value_is_string(lang)) {
      char* text = jsc_value_to_string(lang);
      state->api->lang = text;
      g_free(text);
    }
    state->waiting.push_back(jsc_value_to_int32(id));
    if (state->idle == 0) state->idle = g_idle_add(answer_calls, state);
  }
  g_free(name);
  g_object_unref(lang);
  g_object_unref(id);
  g_object_unref(call);
}

// The page's quit: its own dialog asks first, as the quit button does. A page that is not ready (or
// gone) has no such dialog; the window closes then.
void on_quit_answer(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool asked = value != nullptr && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (!asked) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(window)) gtk_window_close(GTK_WINDOW(window));
  }
}

constexpr const char* QUIT_JS =
    "typeof window.tonwartRequestQuit === 'function' ? window.tonwartRequestQuit() === true : false";

// Zoom steps of the view, as browsers take them.
constexpr double ZOOM_STEP = 1.1;
constexpr double ZOOM_MIN = 0.5;
constexpr double ZOOM_MAX = 3.0;

// Ctrl + / Ctrl - / Ctrl 0 zoom the page, Ctrl Q quits; everything else goes on to the page.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  const double zoom = webkit_web_view_get_zoom_level(state->view);
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(state->view, std::min(ZOOM_MAX, zoom * ZOOM_STEP));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(state->view, std::max(ZOOM_MIN, zoom / ZOOM_STEP));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(state->view, 1.0); return TRUE;
    case GDK_KEY_q:
      webkit_web_view_evaluate_javascript(state->view, QUIT_JS, -1, nullptr, nullptr, nullptr, on_quit_answer,
                                          nullptr);
      return TRUE;
    default: return FALSE;
  }
}

// The page names the interface font first; WebKit's own default face stands in for "sans-serif" and
// for digits of fonts it cannot find. Both become the desktop's interface font, so numbers are set in
// the same face as the words around them.
void use_desktop_font(WebKitWebView* view) {
  gchar* font_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &font_name, nullptr);
  if (font_name == nullptr) return;
  PangoFontDescription* description = pango_font_description_from_string(font_name);
  const char* family = pango_font_description_get_family(description);
  if (family != nullptr && *family != '\0') {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_default_font_family(settings, family);
    webkit_settings_set_sans_serif_font_family(settings, family);
  }
  pango_font_description_free(description);
  g_free(font_name);
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<WindowState*>(data)->closed = true;
  gtk_main_quit();
}

// The web context keeps local storage, caches and cookies in storage_dir across runs.
WebKitWebContext* make_context(const fs::path& storage_dir) {
  if (storage_dir.empty()) return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  std::error_code ec;
  fs::create_directories(storage_dir, ec);
  std::string base = storage_dir.string();
  std::string cache = (storage_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  std::string cookies = (storage_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

// ---- driven by WebDriver (--automation only) ----------------------------------------------------

constexpr const char* HANDED_OUT = "tonwart-view-handed-out";

// The session asks for a browsing context: the window's own view, once per session. A request for a
// further window or tab gets none; the program has only the one.
WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer view) {
  if (g_object_get_data(G_OBJECT(session), HANDED_OUT) != nullptr) return nullptr;
  g_object_set_data(G_OBJECT(session), HANDED_OUT, view);
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tonwart");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_object(session, "create-web-view", G_CALLBACK(on_create_web_view), view, GConnectFlags{});
}

// The session closing its browsing context closes the window, as the user's close button does.
void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(window)) gtk_window_close(GTK_WINDOW(window));
}

// A WebDriver client that started the program with --automation connects through the inspector
// address it gave in WEBKIT_INSPECTOR_SERVER and drives this view. The handlers go with the view.
void hand_to_automation(WebKitWebView* view) {
  g_signal_connect_object(webkit_web_view_get_context(view), "automation-started",
                          G_CALLBACK(on_automation_started), view, GConnectFlags{});
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
}

}  // namespace

void show_window(const WindowOptions& options, JsApi& api) {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw WindowUnavailable("no display for a window (DISPLAY or WAYLAND_DISPLAY unset or unreachable)");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  api.window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(BRIDGE_JS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler(content, "tonwart");

  WebKitWebContext* context = make_context(options.storage_dir);
  const gboolean automation = options.automation ? TRUE : FALSE;
  webkit_web_context_set_automation_allowed(context, automation);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                              "is-controlled-by-automation", automation, nullptr));
  g_object_unref(context);
  if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
    g_object_unref(content);
    gtk_widget_destroy(window);
    api.window = nullptr;
    throw WindowFailed("the web view could not be created");
  }
  if (automation) hand_to_automation(WEBKIT_WEB_VIEW(view));

  WindowState state;
  state.api = &api;
  state.view = WEBKIT_WEB_VIEW(view);
  state.origin = origin_of(options.address);
  g_signal_connect(content, "script-message-received::tonwart", G_CALLBACK(on_message), &state);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &state);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &state);
  use_desktop_font(state.view);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.address.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);

  gtk_main();

  // The window and view are gone; nothing queued may reach the state on this stack later.
  if (state.idle != 0) g_source_remove(state.idle);
  g_signal_handlers_disconnect_by_data(content, &state);
  g_object_unref(content);
  api.window = nullptr;
}

std::optional<std::string> JsApi::pick_folder() {
  if (window == nullptr) return std::nullopt;
  const ChooserTexts texts = chooser_texts(lang);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      texts.title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, texts.cancel.c_str(),
      GTK_RESPONSE_CANCEL, texts.accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!start_folder.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Should the main window go away meanwhile, the chooser goes with it and run returns;
  // our reference keeps the dialog object valid until we are done with it.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_object_ref(dialog);
  std::optional<std::string> folder;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return folder;
}

}  // namespace tonwart::platform

// The module's entry point for the loader: 0 when the window was shown and closed, 1 when no window
// can be made here, 2 when the window system failed; `error` gets the reason.
extern "C" __attribute__((visibility("default"))) int tonwart_window_show(
    const tonwart::platform::WindowOptions* options, tonwart::platform::JsApi* api, std::string* error) {
  try {
    tonwart::platform::show_window(*options, *api);
    return 0;
  } catch (const tonwart::platform::WindowUnavailable& e) {
    *error = e.what();
    return 1;
  } catch (const std::exception& e) {
    *error = e.what();
    return 2;
  }
}

extern "C" __attribute__((visibility("default"))) void tonwart_window_pick_folder(
    tonwart::platform::JsApi* api, std::optional<std::string>* folder) {
  *folder = api->pick_folder();
}
