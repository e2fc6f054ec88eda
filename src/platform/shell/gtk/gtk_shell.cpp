// Builds the window and its view, runs the setup hook before the page can ask for anything, then
// runs the GTK loop until the window closes. The view may only show the app origin: every other
// navigation, new window, download and permission request is refused here.
#include "platform/shell/gtk/gtk_shell.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/folders/folders.h"
#include "platform/shell/gtk/app_origin.h"
#include "platform/shell/gtk/file_dialogs.h"
#include "platform/shell/gtk/page_bridge.h"
#include "platform/shell/gtk/scheme_handlers.h"
#include "platform/shell/gtk/shell_state.h"

#ifndef TRELM_WEBEXT_BUILD_DIR
#error "TRELM_WEBEXT_BUILD_DIR must name the web extension folder of the build tree"
#endif

namespace trelm::platform {
namespace {

// ---------------------------------------------------------------------------------------------
// Web extension folder: lib/trelm/webext beside the executable's bin folder when installed
// (/usr/lib/trelm/webext for /usr/bin/trelm), "webext" beside it in a build tree, else the
// build tree's own

std::optional<std::string> executable_folder() {
    auto program = running_program();
    if (!program) return std::nullopt;
    const std::string& path = *program;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return path.substr(0, slash);
}

// Without the extension the page's http://X.localhost addresses would reach the network, so a
// missing one stops the start.
Result<std::string, std::string> find_web_extension_folder() {
    std::vector<std::string> candidates;
    if (auto folder = executable_folder()) {
        candidates.push_back(*folder + "/../lib/trelm/webext");
        candidates.push_back(*folder + "/webext");
    }
    candidates.emplace_back(TRELM_WEBEXT_BUILD_DIR);
    for (const std::string& folder : candidates) {
        std::string library = folder + "/" TRELM_WEBEXT_FILE;
        if (g_file_test(library.c_str(), G_FILE_TEST_IS_REGULAR)) return folder;
    }
    return fail(std::string("module du processus web introuvable (" TRELM_WEBEXT_FILE ")"));
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    webkit_web_context_set_web_extensions_directory(context, state->web_extension_folder.c_str());
}

// ---------------------------------------------------------------------------------------------
// What the view may do

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // A dropped file arrives here too, as a navigation to its file: address.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (on_app_origin(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Whatever the view cannot show would otherwise become a download.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    state->view = nullptr;
    state->window = nullptr;
    gtk_main_quit();
}

void disable_feature(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

WebKitSettings* page_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // WebKitGTK has no general form autofill to turn off; nothing is saved in an ephemeral
    // context anyway.
    // A preconnection is opened by the network process itself, before any request the web
    // extension could stop: a clicked link to an outside address would reach its host.
    disable_feature(settings, "LinkPreconnect");
    return settings;
}

// The page goes blank when its process ends; the reason is at least told.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "il dépassait sa limite de mémoire"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "il a été arrêté"
                                                                        : "il a planté";
    std::fprintf(stderr, "trelm : le processus de la page s’est arrêté : %s\n", why);
}

// ---------------------------------------------------------------------------------------------
// Automation (only with --automation)

struct Version {
    guint64 major = 0, minor = 0, micro = 0;
};

Version parse_version(std::string_view text) {
    Version version;
    guint64* parts[] = {&version.major, &version.minor, &version.micro};
    for (guint64* part : parts) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *part);
        if (error != std::errc()) break;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty() || text.front() != '.') break;
        text.remove_prefix(1);
    }
    return version;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<ShellState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    const app::AppContext& context = state->app->context();
    Version version = parse_version(context.version);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.name.c_str());
    webkit_application_info_set_version(info, version.major, version.minor, version.micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), state);
}

// The driver ends its session by closing the browsing context.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    if (state->window != nullptr) gtk_widget_destroy(state->window);
}

// ---------------------------------------------------------------------------------------------
// Window

void set_window_icon(GtkWindow* window, const app::WindowIcon& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

GtkWidget* build_window(const app::AppContext& context) {
    const app::WindowConfig& config = context.window;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_window_icon(window, context.icon);
    return widget;
}

// ---------------------------------------------------------------------------------------------
// Painting

// Without a GPU, OpenGL is Mesa's software rasterizer, and WebKit's painting threads drawing
// through it at once crash the page's process now and then (seen within a few dozen game-page
// openings). There Skia paints on the CPU instead, which is no slower on a software rasterizer;
// the compositing stays. Any GPU driver gives a render node; a choice made in the environment stands.
void paint_on_cpu_without_gpu() {
    constexpr const char* cpu_painting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (g_getenv(cpu_painting) != nullptr) return;
    bool gpu = false;
    if (GDir* devices = g_dir_open("/dev/dri", 0, nullptr)) {
        while (const char* name = g_dir_read_name(devices)) {
            std::string node = std::string("/dev/dri/") + name;
            if (g_str_has_prefix(name, "renderD") && g_access(node.c_str(), R_OK | W_OK) == 0) gpu = true;
        }
        g_dir_close(devices);
    }
    if (!gpu) g_setenv(cpu_painting, "1", FALSE);
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {
    paint_on_cpu_without_gpu();
}

Result<int, std::string> GtkShell::run(app::App& app) {
    if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("aucun affichage graphique disponible"));

    ShellState state;
    state.app = &app;
    state.web_extension_folder = TRY(find_web_extension_folder());
    state.channels = make_page_channel_port(state);

    // Ephemeral: the page keeps nothing beyond its session storage.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), &state);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    register_schemes(context, state);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &state);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    connect_page_bridge(content, state);

    WebKitSettings* settings = page_settings();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", context,
                                              "user-content-manager", content,
                                              "settings", settings,
                                              "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    state.view = view;
    // Only now: a JSC context made before the web context registers itself with the remote
    // inspector too early, and automation sessions are then never started.
    state.reply_context = jsc_context_new();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    if (options_.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), &state);
    if (options_.open_answer) answer_file_choosers(view, *options_.open_answer);

    state.window = build_window(app.context());
    gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(view));
    g_signal_connect(state.window, "destroy", G_CALLBACK(on_window_destroyed), &state);
    set_dialog_parent("main", GTK_WINDOW(state.window));

    // Page calls and scheme requests are delivered by this loop, so none can come before this.
    app.setup();
    webkit_web_view_load_uri(view, app_start_address);
    gtk_widget_show_all(state.window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_main();
    return 0;
}

}  // namespace trelm::platform
