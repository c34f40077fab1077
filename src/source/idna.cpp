#include "source/source.h"
#include "target/changes.h"

namespace tulo::source {

namespace {


// Whether `text` at `at` holds the ACE prefix "xn--", in any case where the target allows it.
bool ace_prefix_at(std::string_view text, size_t at, bool any_case) {
  static constexpr std::string_view kPrefix = "xn--";
  if (text.size() - at < kPrefix.size()) return false;
  for (size_t k = 0; k < kPrefix.size(); ++k) {
    char c = any_case ? ascii_lower(text[at + k]) : text[at + k];
    if (c != kPrefix[k]) return false;
  }
  return true;
}

// The longest label the codec decodes where it decodes label by label.
constexpr size_t kMaxLabel = 1024;

}  // namespace

IdnaCheck check_idna(std::string_view bytes, PythonVersion target) {
  const bool any_case = target::reads_ace_prefix_in_any_case(target);
  bool prefixed = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Only ASCII decodes, whether the codec takes the fast way or goes label by label.
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return IdnaCheck{false, {}};
    prefixed = prefixed || ace_prefix_at(bytes, i, any_case);
  }
  // Without the prefix anywhere the text stands for itself whole.
  if (!prefixed) return {};
  IdnaCheck check;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t dot = bytes.find('.', start);
    size_t end = dot == std::string_view::npos ? bytes.size() : dot;
    if (end - start > kMaxLabel) return IdnaCheck{false, {}};
    if (check.ace_label.empty() && ace_prefix_at(bytes, start, any_case) && end - start >= 4) {
      check.ace_label = bytes.substr(start, end - start);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return check;
}

}  // namespace tulo::source
