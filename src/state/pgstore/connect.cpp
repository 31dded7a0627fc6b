#include "state/pgstore/connect.h"

namespace pelorin::pgstore {

PGconn* ConnectTo(const Target& target,
                  const std::vector<std::pair<const char*, const char*>>& defaults) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : defaults) {
    keys.push_back(k);
    values.push_back(v);
  }
  for (const auto& [k, v] : target.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 0);
}

}  // namespace pelorin::pgstore
