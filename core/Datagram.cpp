/*
 * Keeps a reply's bytes: null or negative input keeps none, more than 23 keeps 23.
 */
#include "core/Datagram.h"

#include <cstring>

int Datagram::SetRaw(const void* bytes, int length) {
  if (!bytes || length < 0) length = 0;
  if (length > int(sizeof raw)) length = int(sizeof raw);
  if (length) memcpy(raw, bytes, size_t(length));
  rawLength = length;
  return length;
}
