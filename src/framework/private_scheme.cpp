// The private schemes the windows' pages come from: the application's own scheme serves the
// asset table, and corvane-asset the local files inside the asset scope.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/guard.h"
#include "framework/desktop.h"

namespace framework::detail {
namespace {

constexpr std::string_view kLog = "corvane_lib::framework";

void finish_bytes(WebKitURISchemeRequest* request, std::vector<std::uint8_t> bytes, const std::string& type) {
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      owned->data(), static_cast<gssize>(owned->size()),
      [](gpointer) {});  // the vector is freed with the stream below
  g_object_set_data_full(G_OBJECT(stream), "cvn-bytes", owned,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Without explicit headers the page's fetch() sees no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_set_content_length(headers, static_cast<goffset>(owned->size()));
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = app->context.scheme + "://" + app->context.host;
  if (!uri.starts_with(prefix) || (uri.size() > prefix.size() && uri[prefix.size()] != '/' &&
                                   uri[prefix.size()] != '?' && uri[prefix.size()] != '#')) {
    finish_not_found(request, "not found");
    return;
  }
  auto served = app->context.assets.serve(uri);
  if (!served) {
    finish_not_found(request, "not found");
    return;
  }
  finish_bytes(request, std::move(served->bytes), served->content_type);
}

// corvane-asset://localhost/<percent-encoded absolute path>: local files inside
// the asset scope, such as desktop applications' icons.
void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  const char* path_part = webkit_uri_scheme_request_get_path(request);
  auto decoded = percent_decode(path_part ? path_part : "");
  auto home = app->paths->home_dir();
  auto local = app->paths->local_data_dir();
  std::string home_text = home ? home->string() : "";
  std::string local_text = local ? local->string() : "";
  // Both the path as asked and the file it leads to must be in scope, so a
  // link inside an icon folder cannot reach outside it.
  bool allowed = decoded && app->context.asset_scope.allows(*decoded, home_text, local_text);
  std::error_code ec;
  std::filesystem::path real;
  if (allowed) {
    real = std::filesystem::canonical(*decoded, ec);
    allowed = !ec && app->context.asset_scope.allows(real.string(), home_text, local_text) &&
              std::filesystem::is_regular_file(real, ec);
  }
  if (!allowed) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "asset not allowed by scope");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::ifstream in(real, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    finish_not_found(request, "unreadable");
    return;
  }
  finish_bytes(request, std::move(bytes), std::string(content_type_for(real.string())));
}

// A request whose handler failed is answered as not found; every request gets its one answer.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  if (!base::guarded(kLog, "a page request", [&] { serve_page(request, data); })) finish_not_found(request, "failed");
}
void serve_file_request(WebKitURISchemeRequest* request, gpointer data) {
  if (!base::guarded(kLog, "an asset request", [&] { serve_file(request, data); })) finish_not_found(request, "failed");
}

}  // namespace

void register_private_schemes(AppCore& app, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, app.context.scheme.c_str(), serve_page_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_file_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app.context.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.context.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace framework::detail
