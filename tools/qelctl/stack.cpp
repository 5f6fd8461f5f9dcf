/*
 * Finds the collector qelctl works against and opens the ways into it. Stack::Load settles on one
 * settings source: a local stack's collector.env, a settings file, or the process environment
 * alone. It passes service::ReadSettings a lookup in which process variables win. Config, qelKey
 * and Database each build their object on the first call and keep it in the Stack, and Database
 * uses the other two. Token and Post sign with the same cached key.
 */
#include "stack.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "apperr/error.h"
#include "httpclient/curl.h"
#include "keys/keys.h"
#include "server_token.h"

namespace qelctl {
namespace {

namespace fs = std::filesystem;

// Read when neither a local stack nor --env-file is chosen; if it cannot be read, Load uses the
// process environment alone without an error.
constexpr char kSettingsFile[] = "/etc/default/qel-collector";
// The packaged service's working directory (its unit's WorkingDirectory), holding .creds/.
constexpr char kServiceWorkDir[] = "/var/opt/kerrow/qel";
// The largest key file read: the QEL key is 32 bytes; anything much larger is not one.
constexpr std::streamsize kMaxKeyBytes = 4096;
// The largest reply body kept: the routes' replies are small JSON values.
constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// Strips spaces, tabs and carriage returns, so CRLF files parse like LF ones; an all-blank input
// gives "".
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> ProcessVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The datastore's credentials as the service finds them: ZooKeeper's "dburi", "dbuser" and the
// encrypted "db_cred" when "dburi" is set there, else DB_URI, DB_USER and DB_PASS.
class ServiceCredentials final : public datastore::CredentialSource {
 public:
  // The store is held by reference into Stack::store_. Stack declares db_ after store_, so the
  // datastore owning this object is destroyed first.
  ServiceCredentials(zkstore::Store& store, std::string qel_key, keys::KeySettings settings)
      : store_(store), keys_(std::move(qel_key)), settings_(std::move(settings)) {}

  // Converts keys' DBCreds into datastore's type field by field; errors from keys are passed up.
  apperr::Result<DBCreds> GetDBCreds() override {
    QEL_TRY_ASSIGN(keys::DBCreds c, keys::GetDBCreds(store_, keys_, settings_));
    return DBCreds{std::move(c.URI), std::move(c.User), std::move(c.Password)};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    QEL_TRY_ASSIGN(keys::DBSecureInfo s, keys::GetDBSecureInfo(store_));
    return DBSecureInfo{std::move(s.Secure), std::move(s.CA), std::move(s.Cert), std::move(s.Key)};
  }
  apperr::Result<std::string> GetDBConnParam() override { return keys::GetDBConnParam(store_); }

 private:
  zkstore::Store& store_;
  keys::KeyMaterial keys_;
  keys::KeySettings settings_;
};

// Returning 0 instead of n makes curl_easy_perform fail with a write error. Once a chunk would
// take the body past kMaxReplyBytes (16 << 20 = 16777216 bytes), the transfer ends and Post
// reports status 0.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (out->size() + n > kMaxReplyBytes) return 0;  // fails the transfer
  out->append(data, n);
  return n;
}

}  // namespace

// A repeated name keeps its last value. Only the name is trimmed after the split, so "A = b" gives
// the name "A" and the value " b".
std::optional<std::map<std::string, std::string>> ReadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> vars;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = line.substr(eq + 1);
    // Quotes come off only when both ends hold the same one: "x" and 'x' give x, while "x' and a
    // lone " stay as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    vars[Trim(line.substr(0, eq))] = value;
  }
  return vars;
}

// Only the local branch sets a default key file. For the packaged service, key_file_ stays empty
// unless --key or QEL_KEY_FILE names one, which sends qelKey to the unwrap path.
apperr::Result<Stack> Stack::Load(const StackOptions& options) {
  Stack s;
  std::map<std::string, std::string> vars;
  std::string local = options.local_dir;
  if (local.empty()) local = ProcessVariable("QEL_LOCAL_DIR").value_or("");
  // ./.run is tried only with no --local, no QEL_LOCAL_DIR and no --env-file, and only when
  // ./.run/collector.env exists.
  if (local.empty() && options.env_file.empty() && fs::exists(".run/collector.env")) {
    local = ".run";
  }
  if (!local.empty()) {
    const std::string file = (fs::path(local) / "collector.env").string();
    auto read = ReadEnvFile(file);
    if (!read) {
      return apperr::Plain("cannot read " + file + " (is the local stack running?)");
    }
    vars = std::move(*read);
    s.source_ = file;
    s.key_file_ = (fs::path(local) / "qel.key").string();
    s.work_dir_ = (fs::path(local) / "work").string();
  } else {
    const std::string file = options.env_file.empty() ? kSettingsFile : options.env_file;
    auto read = ReadEnvFile(file);
    if (read) {
      vars = std::move(*read);
      s.source_ = file;
    } else if (!options.env_file.empty()) {
      return apperr::Plain("cannot read the settings file " + file);
    } else {
      s.source_ = "the environment";
    }
    s.work_dir_ = kServiceWorkDir;
  }
  s.settings_ = service::ReadSettings([&vars](std::string_view name) -> std::optional<std::string> {
    if (auto v = ProcessVariable(std::string(name))) return v;
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
  if (!options.key_file.empty()) {
    s.key_file_ = options.key_file;
  } else if (auto v = ProcessVariable("QEL_KEY_FILE")) {
    s.key_file_ = *v;
  }
  if (!options.url.empty()) {
    s.url_ = options.url;
  } else if (auto v = ProcessVariable("QEL_COLLECTOR_URL")) {
    s.url_ = *v;
  } else {
    s.url_ = "http://127.0.0.1:" + std::to_string(s.settings_.rest_port);
  }
  while (!s.url_.empty() && s.url_.back() == '/') s.url_.pop_back();
  return s;
}

Stack::~Stack() {
  if (db_) db_->ShutDown();
}
Stack::Stack(Stack&&) noexcept = default;
Stack& Stack::operator=(Stack&&) noexcept = default;

zkstore::Store& Stack::Config() {
  if (!store_) {
    store_ = std::make_shared<zkstore::Store>(zkstore::SessionFactory(
        zkstore::StoreSettings{.URI = settings_.zk_uri,
                               .DigestUser = settings_.zk_digest_user,
                               .DigestPassword = settings_.zk_digest_password,
                               .EtcDir = settings_.etc_dir}));
  }
  return *store_;
}

// A raw key file wins when key_file_ names an existing file; otherwise keys::InitQELKeys unwraps
// the key. Either result is cached, so later calls from Token and Database do no I/O.
apperr::Result<std::string> Stack::qelKey() {
  if (qel_key_) return *qel_key_;
  if (!key_file_.empty() && fs::exists(key_file_)) {
    std::ifstream in(key_file_, std::ios::binary);
    if (!in) return apperr::Plain("cannot read the QEL key file " + key_file_);
    // Reading one byte past the limit tells a full-size file from an oversized one: 32 bytes pass,
    // while a 5000-byte file yields 4097 and is rejected, as is an empty file. Nothing is trimmed.
    std::string key(kMaxKeyBytes + 1, '\0');
    in.read(key.data(), kMaxKeyBytes + 1);
    key.resize(static_cast<size_t>(in.gcount()));
    if (key.empty() || static_cast<std::streamsize>(key.size()) > kMaxKeyBytes) {
      return apperr::Plain("the QEL key file " + key_file_ + " does not hold a key");
    }
    qel_key_ = std::move(key);
    return *qel_key_;
  }
  // No raw key at hand: unwrap the suite's key as the service does, from ZooKeeper or from
  // .creds/.encQELKey of the service's working directory, with this server's private key.
  std::error_code ec;
  // chdir moves the whole process, so the old directory is saved first; if it cannot be read, here
  // stays empty and no restore happens.
  const fs::path here = fs::current_path(ec);
  const bool moved =
      !work_dir_.empty() && fs::is_directory(work_dir_, ec) && chdir(work_dir_.c_str()) == 0;
  auto made = keys::InitQELKeys(Config(), keys::KeySettings{.EtcDir = settings_.etc_dir,
                                                            .UUID = settings_.uuid,
                                                            .DBURI = settings_.db_uri,
                                                            .DBUser = settings_.db_user,
                                                            .DBPass = settings_.db_pass});
  // Restored before QEL_TRY can return, so a failed unwrap also leaves the process where it
  // started.
  if (moved && !here.empty()) fs::current_path(here, ec);
  QEL_TRY(made);
  qel_key_ = *(*made)->QELKey();
  return *qel_key_;
}

// A ttl_seconds of 0 or less gives no expiry; otherwise the expiry is Unix seconds now plus ttl,
// so at 1000 with Post's 300 it is 1300.
apperr::Result<std::string> Stack::Token(const std::string& role, long ttl_seconds) {
  QEL_TRY_ASSIGN(std::string key, qelKey());
  std::optional<int64_t> expires;
  if (ttl_seconds > 0) {
    expires = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              ttl_seconds;
  }
  return benchtools::RoleToken(key, role, "qelctl", expires);
}

// Every failure goes to reply.error with status left at 0. Status is read only after a completed
// transfer, so any HTTP status, 4xx and 5xx included, comes back with an empty error.
RestReply Stack::Post(const std::string& path, const std::string& role, const std::string& body,
                      long timeout_seconds) {
  RestReply reply;
  std::string auth;
  if (!role.empty()) {
    auto token = Token(role, 300);
    if (!token.ok()) {
      reply.error = apperr::Text(token.error());
      return reply;
    }
    auth = "Authorization: Bearer " + *token;
  }
  httpclient::InitCurl();
  httpclient::EasyHandle h(curl_easy_init());
  if (!h) {
    reply.error = "cannot make an HTTP request";
    return reply;
  }
  httpclient::Slist headers =
      auth.empty() ? httpclient::NewHeaders({"Content-Type: application/json"})
                   : httpclient::NewHeaders({"Content-Type: application/json", auth.c_str()});
  const std::string url = url_ + path;
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // POSTFIELDS does not copy, so body must live until curl_easy_perform returns; the caller's
  // reference keeps it alive for the call.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  // TIMEOUT bounds the whole transfer, CONNECTTIMEOUT only the connect; NOSIGNAL keeps libcurl
  // from using signals for them.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // On failure libcurl writes its message into err; if err stays empty, curl_easy_strerror's text
  // is used.
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    reply.error = "POST " + url + ": " + (err[0] != '\0' ? err : curl_easy_strerror(rc));
    return reply;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// An Init failure returns before db_ is set, so the next call starts over. The credential source
// gets the same store and key.
apperr::Result<datastore::SqlDb*> Stack::Database() {
  if (db_) return db_.get();
  QEL_TRY_ASSIGN(std::string key, qelKey());
  auto db = std::make_unique<datastore::SqlDb>();
  db->SetEtcDir(settings_.etc_dir);
  db->SetIOTimeout(std::chrono::seconds(60));
  db->SetCredentialSource(
      std::make_shared<ServiceCredentials>(Config(), std::move(key),
                                           keys::KeySettings{.EtcDir = settings_.etc_dir,
                                                             .UUID = settings_.uuid,
                                                             .DBURI = settings_.db_uri,
                                                             .DBUser = settings_.db_user,
                                                             .DBPass = settings_.db_pass}));
  QEL_TRY(db->Init());
  db_ = std::move(db);
  return db_.get();
}

}  // namespace qelctl
