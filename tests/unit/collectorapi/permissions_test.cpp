// The roles the API's route table gives the token check: every route has its row with flag "f"
// and its one role, and a token's role reaches exactly the routes the grant ladder allows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "collectorapi/collectorapi.h"
#include "jwtauth/jwtauth.h"

namespace {

// Lists all 24 routes. The size check rules out extra table rows, and each row must be exactly
// {"f", role}.
TEST(Permissions, EveryRouteHasItsRole) {
  const std::pair<std::string, std::string> rows[] = {
      {"/api/v1/collector/detaileddata", "server"},
      {"/api/v1/collector/updatestatus", "server"},
      {"/api/v1/collector/volstatus", "server"},
      {"/api/v1/collector/volumesummary", "server"},
      {"/api/v1/collector/getallagentscantatus", "readadmin"},
      {"/api/v1/collector/getscannerrunstatus", "readadmin"},
      {"/api/v1/collector/scnrstart", "executeadmin"},
      {"/api/v1/collector/scnrstop", "executeadmin"},
      {"/api/v1/collector/getallscncfg", "readadmin"},
      {"/api/v1/collector/getdefscncfg", "readadmin"},
      {"/api/v1/collector/setdefscncfg", "rootadmin"},
      {"/api/v1/collector/setagtscncfg", "rootadmin"},
      {"/api/v1/collector/getagtscncfg", "readadmin"},
      {"/api/v1/collector/delagtscncfg", "rootadmin"},
      {"/api/v2/collector/detaileddata", "server"},
      {"/api/v2/collector/isalive", "readadmin"},
      {"/api/v2/collector/scnregsiter", "server"},
      {"/api/v2/collector/setepoch", "server"},
      {"/api/v2/collector/removeepoch", "server"},
      {"/api/v2/collector/updatescannerrun", "server"},
      {"/api/v2/collector/updatestatus", "server"},
      {"/api/v2/collector/volstatus", "server"},
      {"/api/v2/collector/skipvolume", "server"},
      {"/api/v2/collector/volumesummary", "server"},
  };
  const jwtauth::PermissionTable table = collectorapi::Permissions();
  EXPECT_EQ(table.size(), std::size(rows));
  for (const auto& [path, role] : rows) {
    auto it = table.find(path);
    ASSERT_NE(it, table.end()) << path;
    EXPECT_EQ(it->second, (std::vector<std::string>{"f", role})) << path;
  }
}

// Every handler field points at one shared handler, so BuildRoutes builds all 24 routes. Each must
// have the expected name in this order, use POST, and have its pattern in the permission table
// exactly once.
TEST(Permissions, RoutesInTheirFixedOrder) {
  collectorapi::HTTPRest rest;
  // Every handler field set, so every route is built.
  auto handler = std::make_shared<collectorapi::CollectorHealthHandler>();
  for (auto* field : {&rest.VolumeSummaryV1Handler,
                      &rest.FileMetadataV1Handler,
                      &rest.StatusSummaryV1,
                      &rest.UpdateStatusSummaryV1,
                      &rest.VolumeSummaryHandler,
                      &rest.SkipVolumeHandler,
                      &rest.FileMetadataHandler,
                      &rest.IsCollectorAlive,
                      &rest.StatusSummary,
                      &rest.UpdateStatusSummary,
                      &rest.SetEpochHandler,
                      &rest.RemoveEpochHandler,
                      &rest.RegisterScanner,
                      &rest.StartScanner,
                      &rest.StopScanner,
                      &rest.GetDefaultScannerSettings,
                      &rest.SetDefaultScannerSettings,
                      &rest.GetAllScannerSettings,
                      &rest.SetAgentScannerSettings,
                      &rest.GetAgentScannerSettings,
                      &rest.DeleteAgentScannerSettings,
                      &rest.UpdateScannerRun,
                      &rest.GetScannerRunStatus,
                      &rest.GetAllAgentScanStatus}) {
    *field = handler;
  }
  const restkit::Routes routes = collectorapi::BuildRoutes(
      rest, collectorapi::NewValidator([] { return std::shared_ptr<const std::string>(); }));
  const char* const names[] = {"VolumeSummaryV1",
                               "DetailedDataV1",
                               "StatusSummaryV1",
                               "UpdateStatusSummaryV1",
                               "IsCollectorAlive",
                               "SkipVolume",
                               "VolumeSummary",
                               "DetailedData",
                               "StatusSummary",
                               "UpdateStatusSummary",
                               "SetEpochHandler",
                               "RemoveEpochHandler",
                               "RegisterScanner",
                               "UpdateScannerRun",
                               "StartScannerRun",
                               "StopScannerRun",
                               "GetScannerRunStatus",
                               "GetAllAgentScanStatus",
                               "GetDefaultScannerSettings",
                               "SetDefaultScannerSettings",
                               "GetAllScannerConfig",
                               "SetAgentScannerSettings",
                               "GetAgentScannerSettings",
                               "DeleteAgentScannerSettings"};
  ASSERT_EQ(routes.size(), std::size(names));
  const jwtauth::PermissionTable table = collectorapi::Permissions();
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].Name, names[i]);
    EXPECT_EQ(routes[i].Method, "POST");
    EXPECT_EQ(table.count(routes[i].Pattern), 1u) << routes[i].Pattern;
  }
}

}  // namespace

namespace {

// The API reference (docs/openapi.yaml) names every route the table has, nothing more, and for
// each the token roles that the real check lets through (`x-qel-role`), or `none` for the one
// route served without a token. Read line by line: a path is a two-space-indented key starting
// "/api/", and its role list is the next `x-qel-role:` line.
TEST(Permissions, TheAPIReferenceNamesEveryRouteWithTheRolesTheCheckAdmits) {
  // QEL_SOURCE_DIR comes from the build, so the file is read from the source tree wherever the
  // test runs.
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/docs/openapi.yaml");
  ASSERT_TRUE(in) << "docs/openapi.yaml not found under " << QEL_SOURCE_DIR;
  std::map<std::string, std::string> documented;  // path -> role list as written
  std::string line, path;
  while (std::getline(in, line)) {
    // A path line starts with two spaces and "/api/" and ends with ':'. For "  /api/x:" (size 9),
    // substr(2, 6) gives "/api/x".
    if (line.rfind("  /api/", 0) == 0 && line.back() == ':') {
      path = line.substr(2, line.size() - 3);
      ASSERT_EQ(documented.count(path), 0u) << path << " documented twice";
      // Creates an entry with an empty role list, so a path missing its role line still appears
      // and fails the comparison.
      documented[path];
    } else if (const size_t at = line.find("x-qel-role:");
               at != std::string::npos && !path.empty()) {
      // 11 is the length of "x-qel-role:". The leading spaces after it are dropped next.
      std::string roles = line.substr(at + 11);
      roles.erase(0, roles.find_first_not_of(' '));
      documented[path] = roles;
      // Clearing the path ties each role line to only the path just above it.
      path.clear();
    }
  }

  const jwtauth::PermissionTable table = collectorapi::Permissions();
  // Builds claims holding one string "roles" claim for the given role.
  auto claims = [](const std::string& role) {
    jwtauth::Claims::Map m;
    m["roles"] = jwtauth::ClaimValue{jwtauth::ClaimValue::Kind::kString, false, 0, role};
    return jwtauth::Claims(m);
  };
  std::map<std::string, std::string> admitted;
  // Each route's admitted roles are listed in the fixed order server, readadmin, executeadmin,
  // rootadmin. For example, a route passing readadmin and rootadmin becomes "[readadmin,
  // rootadmin]", to match the reference's spelling.
  for (const auto& [route, row] : table) {
    if (route == "/api/v2/collector/isalive") {  // the health route checks no token
      admitted[route] = "none";
      continue;
    }
    std::string list;
    for (const char* role : {"server", "readadmin", "executeadmin", "rootadmin"}) {
      if (jwtauth::ValidateAuthorization(route, claims(role), table)) {
        list += (list.empty() ? "" : ", ") + std::string(role);
      }
    }
    admitted[route] = "[" + list + "]";
  }
  // Map equality checks both directions: no route goes undocumented and no documented route is
  // missing from the table.
  EXPECT_EQ(documented, admitted);
}

}  // namespace
