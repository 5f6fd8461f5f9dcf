// The configuration store against the real ZooKeeper server started by scripts/test-servers.sh:
// TLS port requiring client certificates, digest ACLs, watches, restarts, lost links and
// expired sessions. The node paths are fixed, so every test starts from an empty tree.
#include "zkstore/zkstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zookeeper.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "qeltest/env.h"
#include "qeltest/zk_tree.h"
#include "zkstore/session.h"

namespace zkstore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const std::string kR(kRootPath);

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A plain-port C client without credentials, for checks a foreign client makes.
class RawClient {
 public:
  explicit RawClient(const std::string& hosts, const clientid_t* id = nullptr) {
    zh_ = zookeeper_init(hosts.c_str(), &Watch, 10000, id, this, 0);
  }
  ~RawClient() {
    if (zh_ != nullptr) zookeeper_close(zh_);
  }
  bool WaitConnected() {
    return WaitFor([&] { return zoo_state(zh_) == ZOO_CONNECTED_STATE; }, 15s);
  }
  zhandle_t* zh() const { return zh_; }
  // Adds a digest credential and waits for the server's answer.
  int AddDigest(const std::string& cred) {
    std::atomic<int> rc{1};
    zoo_add_auth(
        zh_, "digest", cred.data(), static_cast<int>(cred.size()),
        [](int r, const void* data) {
          static_cast<std::atomic<int>*>(const_cast<void*>(data))->store(r);
        },
        &rc);
    WaitFor([&] { return rc.load() != 1; }, 10s);
    return rc.load();
  }

 private:
  static void Watch(zhandle_t*, int, int, const char*, void*) {}
  zhandle_t* zh_;
};

class ZkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk_uri_ = qeltest::Env("QEL_TEST_ZK_URI");
    plain_uri_ = qeltest::Env("QEL_TEST_ZK_PLAIN_URI");
    etc_ = qeltest::Env("QEL_TEST_ETC_DIR");
    bad_etc_ = qeltest::Env("QEL_TEST_BAD_ETC_DIR");
    user_ = qeltest::Env("QEL_TEST_ZK_DIGEST_USER");
    password_ = qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD");
    ASSERT_FALSE(zk_uri_.empty());
    settings_ = StoreSettings{zk_uri_, user_, password_, etc_};
    auto admin = Connect(Options());
    ASSERT_TRUE(admin.ok()) << apperr::Text(admin.error());
    qeltest::DeleteTree(**admin, "/palmeroy");
    auto gone = (*admin)->Exists("/palmeroy");
    ASSERT_TRUE(gone.ok());
    ASSERT_FALSE(gone->has_value());
  }

  // Session options for the test server, with waits between attempts recorded, not slept.
  SessionOptions Options() {
    SessionOptions o;
    o.Servers = {zk_uri_};
    o.DigestUser = user_;
    o.DigestPassword = password_;
    o.TLS = TLSFilesIn(etc_);
    o.Sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    return o;
  }

  std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(SessionFactory(settings_)); }

  static std::shared_ptr<ZkSession> SessionOf(Store& s) {
    auto c = s.Session();
    EXPECT_TRUE(c.ok()) << apperr::Text(c.error());
    return c ? std::dynamic_pointer_cast<ZkSession>(*c) : nullptr;
  }

  std::string zk_uri_, plain_uri_, etc_, bad_etc_, user_, password_;
  StoreSettings settings_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(ZkStoreTest, InitZKCreatesTheTreeWithTheDigestACL) {
  auto store = NewStore();
  ASSERT_EQ(store->InitZK(), nullptr);
  auto conn = store->Session();
  ASSERT_TRUE(conn.ok());
  for (const char* p :
       {"/palmeroy", "/palmeroy/qel", "/palmeroy/qel/config", "/palmeroy/qel/config/loglevel",
        "/palmeroy/qel/config/recovery", "/palmeroy/qel/config/mediavolume",
        "/palmeroy/qel/config/mediavolume/mediavolpath",
        "/palmeroy/qel/config/mediavolume/servername"}) {
    auto st = (*conn)->Exists(p);
    ASSERT_TRUE(st.ok()) << p;
    EXPECT_TRUE(st->has_value()) << p;
  }
  auto level = store->GetConfigParam("loglevel");
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(*level, "error");
  auto media = store->GetMediaVolume();
  ASSERT_TRUE(media.ok());
  EXPECT_EQ(media->Path, "");
  EXPECT_EQ(media->ServerName, "");

  // The ACL of every node: one entry, digest of the configured credential, all rights.
  RawClient admin(plain_uri_);
  ASSERT_TRUE(admin.WaitConnected());
  ASSERT_EQ(admin.AddDigest(user_ + ":" + password_), ZOK);
  for (const char* p : {"/palmeroy", "/palmeroy/qel/config", "/palmeroy/qel/config/loglevel",
                        "/palmeroy/qel/config/mediavolume/servername"}) {
    ACL_vector acl{};
    ::Stat st{};
    ASSERT_EQ(zoo_get_acl(admin.zh(), p, &acl, &st), ZOK) << p;
    ASSERT_EQ(acl.count, 1) << p;
    EXPECT_EQ(acl.data[0].perms, 31) << p;
    EXPECT_STREQ(acl.data[0].id.scheme, "digest") << p;
    EXPECT_EQ(std::string(acl.data[0].id.id), DigestID(user_, password_)) << p;
    deallocate_ACL_vector(&acl);
  }

  // A client without the credential cannot read the service's nodes.
  RawClient raw(plain_uri_);
  ASSERT_TRUE(raw.WaitConnected());
  char buf[64];
  int len = sizeof buf;
  EXPECT_EQ(zoo_get(raw.zh(), "/palmeroy/qel/config/loglevel", 0, buf, &len, nullptr), ZNOAUTH);
  // Nor can one with another credential, over TLS.
  SessionOptions other = Options();
  other.DigestPassword = "wrongpwd";
  auto foreign = Connect(other);
  ASSERT_TRUE(foreign.ok()) << apperr::Text(foreign.error());
  auto denied = (*foreign)->Get(std::string(kLogLevelPath));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), ErrNoAuth);
}

TEST_F(ZkStoreTest, ConfigParametersHaveDefaultsAndLoweredNames) {
  auto store = NewStore();
  struct Case {
    const char* name;
    const char* node;
    const char* value;
  } cases[] = {
      {"KafkaURI", "kafkauri", ""},       {"dbsecure", "dbsecure", "no"},
      {"CBVPrefix", "cbvprefix", "_CBV"}, {"throttleduration", "throttleduration", "60"},
      {"DB_CRED", "db_cred", ""},         {"kafkasecuremode", "kafkasecuremode", "yes"},
  };
  for (const auto& c : cases) {
    auto v = store->GetConfigParam(c.name);
    ASSERT_TRUE(v.ok()) << c.name << ": " << apperr::Text(v.error());
    EXPECT_EQ(*v, c.value) << c.name;
    auto conn = store->Session();
    auto st = (*conn)->Exists(kR + "/" + c.node);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->has_value()) << c.node;
  }

  // A name outside the table is refused without touching a node.
  auto bad = store->GetConfigParam("NoSuchParam");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(apperr::Text(bad.error()), "Invalid config parameter");
  EXPECT_EQ(apperr::Text(store->SetConfigParam("nosuchparam", "x")), "Invalid config parameter");
  auto conn = store->Session();
  for (const char* n : {"/NoSuchParam", "/nosuchparam"}) {
    auto st = (*conn)->Exists(kR + n);
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->has_value()) << n;
  }

  // Writes go to the lowered node, also for a parameter never read before.
  ASSERT_EQ(store->SetConfigParam("DBUser", "collector"), nullptr);
  auto user = store->GetConfigParam("dbuser");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, "collector");
  ASSERT_EQ(store->SetConfigParam("dbuser", "other"), nullptr);
  EXPECT_EQ(*store->GetConfigParam("DBUSER"), "other");
}

TEST_F(ZkStoreTest, ScannerSettingsAreWrittenReadListedAndDeleted) {
  auto store = NewStore();
  // No default yet: none, and no error.
  auto none = store->GetDefaultScanInfo();
  ASSERT_TRUE(none.ok()) << apperr::Text(none.error());
  EXPECT_FALSE(none->has_value());

  AgtScanInfo def{1, "default", "true", {"daily", "", "7200", "60"}};
  ASSERT_EQ(store->zkSetScanConfig("scnrdefaultinfo", def), nullptr);
  auto got = store->GetDefaultScanInfo();
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  EXPECT_EQ(*got, def);
  auto raw = store->zkGetScanConfig("scnrdefaultinfo");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->Data,
            R"({"version":1,"fdn":"default","is_incremental":"true","schedule":{"type":"daily",)"
            R"("startdate":"","starttime":"7200","duration":"60"}})");

  AgtScanInfo a1{2, "a1", "false", {"weekly", "2", "0", ""}};
  AgtScanInfo a2{3, "a2", "true", {"once", "2024-Mar-05", "3600", "90"}};
  ASSERT_EQ(store->zkSetScanConfig("a1", a1), nullptr);
  ASSERT_EQ(store->zkSetScanConfig("a2", a2), nullptr);
  // Overwrite uses the version just read.
  a2.Version = 4;
  ASSERT_EQ(store->zkSetScanConfig("a2", a2), nullptr);
  auto conn = store->Session();
  ASSERT_TRUE((*conn)->Exists(kR + "/agentconfig/a1/scnrconfig")->has_value());
  // Children that belong to other services are skipped.
  ASSERT_EQ((*conn)->Create(kR + "/agentconfig/agtglobalinfo", "{}"), nullptr);
  ASSERT_EQ((*conn)->Create(kR + "/agentconfig/agtdefaultinfo", "not json"), nullptr);

  auto names = store->TListChildren(kAgentConfigPath);
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, UnorderedElementsAre("scnrdefaultinfo", "a1", "a2", "agtglobalinfo",
                                           "agtdefaultinfo"));
  auto all = store->GetAllAgtScanSettings();
  ASSERT_TRUE(all.ok()) << apperr::Text(all.error());
  EXPECT_THAT(*all, UnorderedElementsAre(a1, a2));

  auto one = store->GetAgtScanInfobyName("a2");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, a2);

  // Deleting removes the settings node only; the agent's node stays and reads as "none".
  ASSERT_EQ(store->zkDeleteScanConfig("a1"), nullptr);
  EXPECT_FALSE((*conn)->Exists(kR + "/agentconfig/a1/scnrconfig")->has_value());
  EXPECT_TRUE((*conn)->Exists(kR + "/agentconfig/a1")->has_value());
  auto gone = store->GetAgtScanInfobyName("a1");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(store->zkDeleteScanConfig("a1"), nullptr);  // absent is no error
  all = store->GetAllAgtScanSettings();
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(*all, UnorderedElementsAre(AgtScanInfo{}, a2));  // a1 as empty settings

  // Stored settings whose schedule type is not one of the five names do not decode.
  ASSERT_TRUE((*conn)
                  ->Set(kR + "/agentconfig/a2/scnrconfig",
                        R"({"version":1,"schedule":{"type":"Daily"}})", -1)
                  .ok());
  auto bad = store->GetAgtScanInfobyName("a2");
  EXPECT_THAT(apperr::Text(bad.error()),
              HasSubstr("ErrConfigReadFailed: Error while unmarshaling object a2"));
  all = store->GetAllAgtScanSettings();
  EXPECT_THAT(apperr::Text(all.error()), HasSubstr("error while getting agent default info"));
}

TEST_F(ZkStoreTest, ServerKeyNodesAndDatascaleTree) {
  auto store = NewStore();
  auto missing = store->GetServerKeyConfig("1234-uuid");
  ASSERT_TRUE(missing.ok()) << apperr::Text(missing.error());
  EXPECT_FALSE(missing->Found);
  auto conn = store->Session();
  for (const char* p : {"/datascale", "/datascale/dataservers", "/datascale/datagateways",
                        "/datascale/serverkey"}) {
    EXPECT_TRUE((*conn)->Exists(kR + p)->has_value()) << p;
  }
  const std::string wrapped("\x01\x02\x00\xff wrapped", 12);
  ASSERT_EQ((*conn)->Create(std::string(kServerKeyPath) + "/1234-uuid", wrapped), nullptr);
  auto found = store->GetServerKeyConfig("1234-uuid");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Data, wrapped);
}

TEST_F(ZkStoreTest, ConcurrentFirstCallersShareOneConnection) {
  std::atomic<int> made{0};
  auto factory = SessionFactory(settings_);
  Store store([&]() -> apperr::Result<std::shared_ptr<Conn>> {
    made++;
    return factory();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (store.GetConfigParam("dburi").ok()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(made.load(), 1);
}

TEST_F(ZkStoreTest, LevelChangesReachTheRunningLogger) {
  auto store = NewStore();
  std::mutex mu;
  std::vector<std::string> lines;
  applog::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  applog::SetLevelSource(NewLevelSource(store));
  applog::Info("first line");  // initialises the logger: reads "error", so this is filtered
  EXPECT_EQ(applog::CurrentLevel(), applog::Level::kError);

  auto other = NewStore();  // another client of the tree
  ASSERT_EQ(other->SetConfigParam("loglevel", "INFO"), nullptr);
  EXPECT_TRUE(WaitFor([] { return applog::CurrentLevel() == applog::Level::kInfo; }));
  EXPECT_EQ(applog::CurrentLevelText(), "INFO");
  applog::Info("visible at info");
  ASSERT_EQ(other->SetConfigParam("loglevel", "warn"), nullptr);
  EXPECT_TRUE(WaitFor([] { return applog::CurrentLevel() == applog::Level::kWarning; }));
  applog::Info("hidden at warning");
  {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : lines) all += l;
    EXPECT_THAT(all, HasSubstr("msg=\"[visible at info]\""));
    EXPECT_THAT(all, ::testing::Not(HasSubstr("hidden at warning")));
    EXPECT_THAT(all, ::testing::Not(HasSubstr("first line")));
  }
  applog::SetLevelSource(nullptr);
  applog::SetOutput(nullptr);
}

// Delivers every change, in order, and survives a restart of the server, a dropped link and an
// expired session (the watch is armed again on the new session).
TEST_F(ZkStoreTest, LevelWatchSurvivesRestartDroppedLinkAndExpiry) {
  auto store = NewStore();
  std::mutex mu;
  std::vector<std::string> seen;
  auto first = store->GetLogLevelW([&](std::string v) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(v));
  });
  ASSERT_TRUE(first.ok()) << apperr::Text(first.error());
  EXPECT_EQ(*first, "error");
  auto last_seen = [&] {
    std::lock_guard lock(mu);
    return seen.empty() ? std::string() : seen.back();
  };
  auto other = NewStore();
  // Retries a write until the other client's session is usable again.
  auto set_level = [&](const std::string& v) {
    return WaitFor([&] { return other->SetConfigParam("loglevel", v) == nullptr; }, 30s);
  };

  for (const char* v : {"info", "debug", "trace"}) {
    ASSERT_TRUE(set_level(v));
    ASSERT_TRUE(WaitFor([&] { return last_seen() == v; })) << v;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, ElementsAre("info", "debug", "trace"));
  }

  // A dropped link: the client reconnects through the bridge within the same session.
  auto session = SessionOf(*store);
  ASSERT_NE(session, nullptr);
  const int64_t id = session->SessionID();
  const int dials = session->DialCount();
  session->DropLinks();
  ASSERT_TRUE(WaitFor([&] { return session->DialCount() > dials; }));
  ASSERT_TRUE(WaitFor([&] { return store->GetConfigParam("dburi").ok(); }));
  EXPECT_EQ(SessionOf(*store)->SessionID(), id);
  ASSERT_TRUE(set_level("warning"));
  EXPECT_TRUE(WaitFor([&] { return last_seen() == "warning"; }));

  // An expired session: another client takes it over and closes it, as the server does when
  // the session times out.
  {
    clientid_t cid{};
    cid.client_id = session->SessionID();
    const std::string pw = session->SessionPassword();
    std::memcpy(cid.passwd, pw.data(), sizeof cid.passwd);
    RawClient thief(plain_uri_, &cid);
    ASSERT_TRUE(thief.WaitConnected());
  }
  ASSERT_TRUE(WaitFor([&] { return session->Expired(); }));
  ASSERT_TRUE(WaitFor([&] { return store->GetConfigParam("dburi").ok(); }, 30s));
  auto replaced = SessionOf(*store);
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(replaced->SessionID(), id);
  ASSERT_TRUE(set_level("info"));
  EXPECT_TRUE(WaitFor([&] { return last_seen() == "info"; }, 30s));

  // A restart of the server.
  const std::string script = qeltest::Env("QEL_TEST_SERVERS_SCRIPT");
  const std::string dir = qeltest::Env("QEL_TEST_RUN_DIR");
  ASSERT_EQ(std::system((script + " restart-zookeeper " + dir + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return store->GetConfigParam("dburi").ok(); }, 60s));
  ASSERT_TRUE(set_level("debug"));
  EXPECT_TRUE(WaitFor([&] { return last_seen() == "debug"; }, 30s));
}

TEST_F(ZkStoreTest, ClientWithoutValidCertificateIsRefused) {
  SessionOptions o = Options();
  o.TLS = TLSFilesIn(bad_etc_);
  ASSERT_EQ(o.TLS.Files.CertFile, bad_etc_ + "/certs/servercert.pem");
  const auto start = std::chrono::steady_clock::now();
  auto s = Connect(o);
  ASSERT_FALSE(s.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_THAT(apperr::Text(s.error()), HasSubstr("zk: could not connect to a server: tls"));
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(waits_, ElementsAre(3000ms, 3000ms));  // 3 attempts, 3 s apart
  }

  // The server's certificate does not chain to a CA the client trusts.
  o = Options();
  o.Attempts = 1;
  o.TLS.Files.CAFile = bad_etc_ + "/certs/servercert.pem";  // trusts only an unrelated certificate
  s = Connect(o);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(apperr::Text(s.error()), HasSubstr("certificate verify failed"));

  // A missing client certificate fails every dial.
  o = Options();
  o.Attempts = 1;
  o.TLS.Files.CertFile = "/nonexistent/servercert.pem";
  s = Connect(o);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(apperr::Text(s.error()),
              HasSubstr("open /nonexistent/servercert.pem: no such file or directory"));
}

TEST_F(ZkStoreTest, SettingsFailuresAreReturnedAtEveryCallAndNotCached) {
  // Settings the factory reads at each call, changed by the test between calls.
  StoreSettings current = settings_;
  current.URI.clear();
  Store store([&] { return SessionFactory(current)(); });
  EXPECT_EQ(apperr::Text(store.InitZK()), "ErrConfigReadFailed: Invalid ZK details");
  auto r = store.GetConfigParam("nosuchparam");  // connects first, so the same error
  EXPECT_EQ(apperr::Text(r.error()), "ErrConfigReadFailed: Invalid ZK details");

  current.URI = zk_uri_;
  current.DigestPassword.clear();
  EXPECT_THAT(apperr::Text(store.InitZK()), HasSubstr("ZK_DIGEST_PASSWORD"));

  current.DigestPassword = password_;
  EXPECT_EQ(store.InitZK(), nullptr);
  EXPECT_TRUE(store.GetConfigParam("loglevel").ok());
}

}  // namespace
}  // namespace zkstore
