// The dashboard's page and assets as the router serves them: the bytes of the files in the source
// tree with their content types, a policy that keeps the page to its own origin, a page whose
// every reference is one of those routes, and no credentials needed for any of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/router.hpp"
#include "server/test_state.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;

struct DaAsset {
  std::string route;
  std::string file;
  std::string content_type;
};

const std::vector<DaAsset>& da_assets() {
  static const std::vector<DaAsset> assets = {
      {"/dashboard", "dashboard.html", "text/html; charset=utf-8"},
      {"/dashboard/app.js", "app.js", "application/javascript; charset=utf-8"},
      {"/dashboard/event-detail.js", "event-detail.js", "application/javascript; charset=utf-8"},
      {"/dashboard/styles.css", "styles.css", "text/css; charset=utf-8"},
      {"/dashboard/quorel-logo.png", "quorel-logo.png", "image/png"},
  };
  return assets;
}

std::string da_source_file(const std::string& name) {
  const fs::path path =
      fs::path(KELVARIN_TESTS_DIR).parent_path() / "src" / "server" / "assets" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One request through the router, without a transport (and so without the local marker: the
// browser's view of the service).
HttpResponse da_get(const Router& router, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = "GET";
  request.target = target;
  request.headers = std::move(headers);
  std::promise<HttpResponse> answered;
  router.dispatch(std::move(request),
                  [&](HttpResponse response) { answered.set_value(std::move(response)); });
  return answered.get_future().get();
}

class DashboardAssetsTest : public ::testing::Test {
 protected:
  kelvarin::testing::TempDir root_{"dashboard-assets"};
};

TEST_F(DashboardAssetsTest, EachRouteServesItsFileWithItsTypeAndTheOwnOriginPolicy) {
  Router router = app_router(server_test_state(root_.path()));
  for (const DaAsset& asset : da_assets()) {
    SCOPED_TRACE(asset.route);
    const HttpResponse response = da_get(
        router, asset.route, {{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "same-origin"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), asset.content_type);
    EXPECT_EQ(response.header("content-security-policy"), "default-src 'self'");
    const std::string expected = da_source_file(asset.file);
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(response.body == expected) << asset.file << ": served " << response.body.size()
                                           << " bytes, the file has " << expected.size();
  }
}

TEST_F(DashboardAssetsTest, TheLogoIsAPngImage) {
  Router router = app_router(server_test_state(root_.path()));
  const std::string body = da_get(router, "/dashboard/quorel-logo.png").body;
  ASSERT_GT(body.size(), 33u);
  EXPECT_EQ(body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(body.substr(12, 4), "IHDR");
  EXPECT_EQ(body.substr(body.size() - 8, 4), "IEND");
}

TEST_F(DashboardAssetsTest, ThePageIsPublicWhileTheDataNeedsTheServerToken) {
  AppState state = server_test_state(root_.path());
  state.server_token = std::make_shared<const std::string>("dashboard-secret");
  Router router = app_router(std::move(state));
  for (const DaAsset& asset : da_assets()) {
    EXPECT_EQ(da_get(router, asset.route, {{"host", "127.0.0.1:8080"}}).status, 200) << asset.route;
  }
  const HttpResponse data = da_get(router, "/api/status", {{"host", "127.0.0.1:8080"}});
  EXPECT_EQ(data.status, 401);
  EXPECT_EQ(data.body, R"({"detail":"unauthorized"})");
  // HEAD, as a browser's cache check sends it, is answered like GET without credentials.
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/dashboard";
  std::promise<HttpResponse> answered;
  router.dispatch(std::move(head),
                  [&](HttpResponse response) { answered.set_value(std::move(response)); });
  EXPECT_EQ(answered.get_future().get().status, 200);
}

// The page loads only files of this service, and nothing runs or styles it from inside the
// document, which the policy would block.
TEST_F(DashboardAssetsTest, ThePageReferencesOnlyItsOwnRoutesAndHasNothingInline) {
  Router router = app_router(server_test_state(root_.path()));
  const std::string page = da_get(router, "/dashboard").body;

  std::set<std::string> routes;
  for (const DaAsset& asset : da_assets())
    routes.insert(asset.route);
  const std::regex reference(R"re(\b(src|href)\s*=\s*"([^"]*)")re", std::regex::icase);
  std::size_t files = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
       it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[2].str();
    if (target.starts_with("#")) continue;  // the views
    ++files;
    EXPECT_TRUE(routes.count(target) == 1) << "the page references " << target;
  }
  EXPECT_GE(files, 3u);  // style sheet, script, logo

  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)))
      << "inline event handler";
  const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  std::size_t scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script);
       it != std::sregex_iterator(); ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << (*it)[0].str();
    EXPECT_EQ((*it)[2].str().find_first_not_of(" \t\r\n"), std::string::npos) << (*it)[0].str();
  }
  EXPECT_EQ(scripts, 1u);

  // The scripts import each other by relative path, and neither they nor the style sheet name
  // another origin (the SVG namespace is a name, not something loaded).
  const std::string app = da_get(router, "/dashboard/app.js").body;
  const std::regex import_from(R"re(\bfrom\s+"([^"]+)")re");
  std::size_t imports = 0;
  for (auto it = std::sregex_iterator(app.begin(), app.end(), import_from);
       it != std::sregex_iterator(); ++it) {
    ++imports;
    EXPECT_EQ((*it)[1].str(), "./event-detail.js");
  }
  EXPECT_EQ(imports, 1u);
  for (const char* route :
       {"/dashboard", "/dashboard/app.js", "/dashboard/event-detail.js", "/dashboard/styles.css"}) {
    std::string text = da_get(router, route).body;
    const std::string svg_namespace = "http://www.w3.org/2000/svg";
    for (std::size_t at = text.find(svg_namespace); at != std::string::npos;
         at = text.find(svg_namespace)) {
      text.erase(at, svg_namespace.size());
    }
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(https?://|@import|url\s*\()")))
        << route << " names something outside the service";
  }
  EXPECT_NE(app.find("\"kelvarin-dashboard-token\""), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::server
