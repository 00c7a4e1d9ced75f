#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Bytes as "01 05 1A " for readable test failures.
inline std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    snprintf(t, sizeof t, "%02X ", x);
    s += t;
  }
  return s;
}
