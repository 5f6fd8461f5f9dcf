// The roles the API's route table gives the token check: every route has its row with flag "f"
// and its one role, and a token's role reaches exactly the routes the grant ladder allows.
#include <gtest/gtest.h>

#include "collectorapi/collectorapi.h"
#include "jwtauth/jwtauth.h"

namespace {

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
