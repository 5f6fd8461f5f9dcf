/*
 * Reads the Kafka URI and secure mode from a config source, taking both from `fallback` when the
 * URI lookup fails or yields an empty string. It returns settings whose secure flag is derived
 * from the mode, or an invalid-input error when either value ends up empty.
 */
#include "msgqueue/settings.h"

#include <algorithm>
#include <cctype>

#include "applog/log.h"

namespace msgqueue {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

apperr::Result<KafkaSettings> getConfig(ConfigSource& config, const KafkaFallback& fallback) {
  std::string uri;
  std::string mode;
  apperr::Error zk_err;
  apperr::Result<std::string> zk_uri = config.GetConfigParam("kafkauri");
  if (zk_uri.ok()) uri = *zk_uri;
  zk_err = zk_uri.error();
  // The fallback replaces the mode too, so URI and mode always come from the same source.
  if (!zk_uri.ok() || uri.empty()) {
    uri = fallback.URI;
    mode = fallback.SecureMode;
  } else {
    apperr::Result<std::string> zk_mode = config.GetConfigParam("kafkasecuremode");
    if (zk_mode.ok()) mode = *zk_mode;
    zk_err = zk_mode.error();
  }

  applog::LogFields{"MESSAGE QUEUE", "INIT"}.Debugf("Configured Kafka URI: %v, Secure mode: %v \n",
                                                    uri, mode);
  if (!uri.empty() && !mode.empty()) {
    if (zk_err) return zk_err;
    // Any mode other than "no" in any letter case counts as secure, e.g. "No" gives false, "yes"
    // or "off" gives true.
    return KafkaSettings{uri, Lower(mode) != "no"};
  }
  applog::LogFields{"MESSAGE QUEUE", "INIT", zk_err}.Errorf("Invalid Kafka details: %v\n", zk_err);
  return apperr::New(apperr::ErrInvalidInput, "Invalid Kafka details", zk_err);
}

}  // namespace msgqueue
