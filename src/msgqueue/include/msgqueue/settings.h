// The producer's settings as NewProducer reads them, exposed for its tests. Safe from any
// thread; blocks for the configuration source's reads.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "msgqueue/producer.h"

namespace msgqueue {

// The broker list and the secure mode.
struct KafkaSettings {
  std::string URI;     // comma-separated host:port entries
  bool Secure = true;  // TLS unless the mode is "no" in any letter case
};

// Reads the settings: the parameter "kafkauri" and then "kafkasecuremode"; when "kafkauri"
// cannot be read or is empty, the service's KAFKA_URI and KAFKA_SECURE_MODE (`fallback`)
// instead. A failed parameter read is the failure even when the fallback supplies both values;
// missing values fail with ErrInvalidInput "Invalid Kafka details".
apperr::Result<KafkaSettings> getConfig(ConfigSource& config, const KafkaFallback& fallback);

}  // namespace msgqueue
