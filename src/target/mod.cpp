/*
 * Builds the cache tag and looks up magic words; kMagicWords repeats the descriptors' magic_word
 * values, so change both together.
 */
#include "target/mod.h"

#include "common/str_cat.h"

namespace tulo::target {

std::string Target::cache_tag() const { return str_cat(implementation, '-', int{major}, int{minor}); }

uint32_t magic_word(PythonVersion version) {
  static constexpr uint32_t kMagicWords[kPythonVersionCount] = {0x0A0D0DCB, 0x0A0D0DF3, 0x0A0D0E2B, 0x0A0D0E52};
  return kMagicWords[index_of(version)];
}

}  // namespace tulo::target
