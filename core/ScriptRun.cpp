/*
 * Matches a word against the script text at the run's current position.
 */
#include "core/ScriptRun.h"

#include <cstring>

bool ScriptRun::StartsWith(const char* word) const {
  return strncmp(scriptText + scriptPos, word, strlen(word)) == 0;
}
