// Clearing a part of the configuration tree between tests that share one ZooKeeper server.
#pragma once

#include <string>

#include "zkstore/conn.h"

namespace qeltest {

// Deletes `path` and everything below it; a path that is not there is fine.
inline void DeleteTree(zkstore::Conn& conn, const std::string& path) {
  auto children = conn.Children(path);
  if (!children) return;
  for (const auto& c : *children) DeleteTree(conn, path + "/" + c);
  (void)conn.Delete(path, -1);
}

}  // namespace qeltest
