// Reads a topic back from the test broker with a plain librdkafka consumer, independent of
// the producer under test. Used by one test thread at a time; blocks until the messages are in
// or the time is up.
#pragma once

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace msgqueue::testing {

struct Record {
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// The partition count of `topic` (-1 when it cannot be read).
inline int PartitionCount(const std::string& brokers, const std::string& topic) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "allow.auto.create.topics", "false", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) return -1;
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const struct rd_kafka_metadata* md = nullptr;
  int count = -1;
  if (rd_kafka_metadata(rk, 0, rkt, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      count = md->topics[0].partition_cnt;
    }
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(rk);
  return count;
}

namespace detail {

// A consumer of `brokers` in consumer group `group` that commits nothing; null on failure.
inline rd_kafka_t* NewConsumer(const std::string& brokers, const char* group) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", group, err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  return rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
}

// Reads the assigned partitions `parts` (taken over) with consumer `rk` (destroyed at the end)
// until `want` messages arrived or `timeout` passed; with `below`, only messages under each
// partition's offset there count. Sorted by partition and offset.
inline std::vector<Record> Consume(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* parts,
                                   size_t want, std::chrono::milliseconds timeout,
                                   const std::vector<int64_t>* below) {
  std::vector<Record> out;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR &&
        (below == nullptr || m->offset < (*below)[static_cast<size_t>(m->partition)])) {
      Record r;
      r.partition = m->partition;
      r.offset = m->offset;
      if (m->key != nullptr) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
      if (m->payload != nullptr) r.value.emplace(static_cast<const char*>(m->payload), m->len);
      out.push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    return a.partition != b.partition ? a.partition < b.partition : a.offset < b.offset;
  });
  return out;
}

}  // namespace detail

// Reads every partition of `topic` from the beginning until `want` messages arrived or
// `timeout` passed; sorted by partition and offset.
inline std::vector<Record> ReadTopic(const std::string& brokers, const std::string& topic,
                                     size_t want,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<Record> out;
  int partitions = PartitionCount(brokers, topic);
  if (partitions <= 0) return out;
  rd_kafka_t* rk = detail::NewConsumer(brokers, "qel-msgqueue-test-reader");
  if (rk == nullptr) return out;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  return detail::Consume(rk, parts, want, timeout, nullptr);
}

// The next offset of every partition of `topic` (its high watermark), as the broker says now.
inline std::vector<int64_t> HighWatermarks(const std::string& brokers, const std::string& topic) {
  std::vector<int64_t> marks;
  const int partitions = PartitionCount(brokers, topic);
  if (partitions <= 0) return marks;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) return marks;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, 10000) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      high = -1;
    }
    marks.push_back(high);
  }
  rd_kafka_destroy(rk);
  return marks;
}

// The messages of `topic` from the offsets `from` (one per partition) up to the offsets `to`,
// sorted by partition and offset. Every message below `to` is already stored, so this waits
// only for the reads (at most `timeout`).
inline std::vector<Record> ReadRange(const std::string& brokers, const std::string& topic,
                                     const std::vector<int64_t>& from,
                                     const std::vector<int64_t>& to,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<Record> out;
  size_t want = 0;
  for (size_t p = 0; p < from.size() && p < to.size(); ++p) {
    if (to[p] > from[p]) want += static_cast<size_t>(to[p] - from[p]);
  }
  if (want == 0) return out;
  rd_kafka_t* rk = detail::NewConsumer(brokers, "qel-range-reader");
  if (rk == nullptr) return out;
  rd_kafka_topic_partition_list_t* parts =
      rd_kafka_topic_partition_list_new(static_cast<int>(from.size()));
  for (size_t p = 0; p < from.size() && p < to.size(); ++p) {
    if (to[p] > from[p]) {
      rd_kafka_topic_partition_list_add(parts, topic.c_str(), static_cast<int32_t>(p))->offset =
          from[p];
    }
  }
  return detail::Consume(rk, parts, want, timeout, &to);
}

}  // namespace msgqueue::testing
