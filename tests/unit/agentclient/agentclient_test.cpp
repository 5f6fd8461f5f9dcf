// The agent client's settings, base URLs and request bodies, without any network.
#include "agentclient/agentclient.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/json.h"

namespace {

using agentclient::Settings;

// Only the exact strings true and TRUE select plain HTTP; mixed case, padding, other truthy words,
// empty and unset do not.
TEST(AgentClient, OnlyExactTrueSwitchesToPlainHTTP) {
  struct Case {
    const char* value;
    bool plain;
  };
  const Case cases[] = {
      {"true", true}, {"TRUE", true},   {"True", false},  {"1", false},     {"yes", false},
      {"", false},    {nullptr, false}, {" true", false}, {"true ", false}, {"tRUE", false},
  };
  for (const auto& c : cases) {
    // A null value stands for an unset setting and is printed as (unset) on failure.
    EXPECT_EQ(agentclient::NoHTTPS(c.value), c.plain) << (c.value ? c.value : "(unset)");
  }
}

TEST(AgentClient, BaseURLAddsTheDefaultPortOnlyToAHostWithoutColons) {
  Settings settings;
  // Plain HTTP, so every expected URI starts with http.
  settings.NoHTTPS = true;
  auto client = agentclient::NewAgentClient(settings);
  ASSERT_TRUE(client.ok()) << apperr::Text(client.error());
  struct Case {
    std::string host;
    std::string uri;
  };
  // Port 8000 is added only when the host holds no colon: a bracketed address with a port stays as
  // given, a bare address with colons gets no port, and an empty host still gets :8000.
  const Case cases[] = {
      {"agent7", "http://agent7:8000"},
      {"10.1.2.3", "http://10.1.2.3:8000"},
      {"agent7.example.com:9443", "http://agent7.example.com:9443"},
      {"10.1.2.3:9443", "http://10.1.2.3:9443"},
      {"[fe80::1]:9443", "http://[fe80::1]:9443"},
      {"fe80::1", "http://fe80::1"},  // holds colons: taken as it stands
      {"", "http://:8000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*client)->GetAgentURI(c.host), c.uri) << c.host;
  }
}

TEST(AgentClient, StartBodyWritesVolumesSortedAndNoVolumesAsNull) {
  // No previous volumes at all are written as null.
  agentclient::ScanRunConfig none{7, true, {}, false, ""};
  EXPECT_EQ(wire::Marshal(none),
            R"({"scannerrunid":7,"incrementalscan":true,"lastScannedVolumes":null,)"
            R"("tocheckmedia":false,"mediavolpath":""})");

  // A previous run whose volumes were all deleted: an empty object, not null.
  agentclient::ScanRunConfig emptied{8, false, agentclient::VolumeScanInfoMap{}, true, ""};
  EXPECT_EQ(wire::Marshal(emptied),
            R"({"scannerrunid":8,"incrementalscan":false,"lastScannedVolumes":{},)"
            R"("tocheckmedia":true,"mediavolpath":""})");

  agentclient::ScanRunConfig some{4294967295u, false, agentclient::VolumeScanInfoMap{}, true,
                                  "/media/<vol>&"};
  (*some.LastScannedVolumes)["vol-b"] = {"vol-b", "agent", "Completed", "B"};
  (*some.LastScannedVolumes)["Vol-a"] = {"Vol-a", "agent", "Failed", "A"};
  EXPECT_EQ(wire::Marshal(some),
            R"({"scannerrunid":4294967295,"incrementalscan":false,"lastScannedVolumes":{)"
            R"("Vol-a":{"volumeid":"Vol-a","agentname":"agent","lastscanstatus":"Failed",)"
            R"("volumename":"A"},)"
            R"("vol-b":{"volumeid":"vol-b","agentname":"agent","lastscanstatus":"Completed",)"
            R"("volumename":"B"}},)"
            R"("tocheckmedia":true,"mediavolpath":"/media/\u003cvol\u003e\u0026"})");
}

TEST(AgentClient, StopAndStatusBodies) {
  EXPECT_EQ(wire::Marshal(agentclient::ScannerStopConfig{12, "stop"}),
            R"({"scannerrunid":12,"trigger":"stop"})");
  // The largest 64-bit run id survives marshalling.
  EXPECT_EQ(wire::Marshal(agentclient::ScannerJobStatusRequestT{18446744073709551615ull}),
            R"({"runId":18446744073709551615})");
}

}  // namespace
