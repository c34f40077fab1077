#include <algorithm>

#include "cli/cli.h"

namespace tulo::cli {

namespace {

enum class ComponentKind : uint8_t { Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view name;

  int compare(const Component& other) const {
    if (kind != other.kind) return kind < other.kind ? -1 : 1;
    if (kind != ComponentKind::Normal) return 0;
    int c = name.compare(other.name);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};

// Yields the components of a path one at a time: a leading "/" is the root, a "." only
// counts at the very start, repeated separators and a trailing one add nothing.
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {}
  // Continues after the separator at `separator`: the components before it are left out.
  Components(std::string_view path, size_t separator) : path_(path), pos_(separator + 1) {}

  std::optional<Component> next() {
    if (pos_ == 0 && !path_.empty()) {
      if (path_[0] == '/') {
        pos_ = 1;
        root_seen_ = true;
        return Component{ComponentKind::Root, {}};
      }
    }
    for (;;) {
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      if (pos_ >= path_.size()) return std::nullopt;
      size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      std::string_view part = path_.substr(pos_, end - pos_);
      bool first = pos_ == 0;
      pos_ = end;
      if (part == ".") {
        if (first) return Component{ComponentKind::Current, part};
        continue;
      }
      if (part == "..") return Component{ComponentKind::Parent, part};
      return Component{ComponentKind::Normal, part};
    }
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool root_seen_ = false;
};

}  // namespace

int compare_paths(std::string_view a, std::string_view b) {
  // Paths of one tree share long prefixes: the components before the last separator of the
  // common prefix are equal in both and need no parsing.
  size_t shorter = std::min(a.size(), b.size());
  size_t common = 0;
  while (common < shorter && a[common] == b[common]) ++common;
  if (common == a.size() && common == b.size()) return 0;
  size_t separator = common == 0 ? std::string_view::npos : a.rfind('/', common - 1);
  Components left = separator == std::string_view::npos ? Components(a) : Components(a, separator);
  Components right = separator == std::string_view::npos ? Components(b) : Components(b, separator);
  for (;;) {
    std::optional<Component> x = left.next();
    std::optional<Component> y = right.next();
    if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
    if (int c = x->compare(*y)) return c;
  }
}

void sort_and_dedup(std::vector<std::string>& files) {
  if (files.size() < 2) return;
  // A walk of one directory yields its files in order already.
  bool ordered = true;
  for (size_t i = 1; i < files.size() && ordered; ++i) ordered = compare_paths(files[i - 1], files[i]) < 0;
  if (ordered) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return compare_paths(a, b) < 0; });
  auto end = std::unique(files.begin(), files.end(),
                         [](const std::string& a, const std::string& b) { return compare_paths(a, b) == 0; });
  files.erase(end, files.end());
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
  Components components(path);
  std::optional<Component> last;
  while (auto c = components.next()) last = c;
  if (!last || last->kind != ComponentKind::Normal) return std::nullopt;
  return last->name;
}

std::string_view parent_path(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;       // trailing separators
  while (end > 0 && path[end - 1] != '/') --end;       // the last component
  while (end > 1 && path[end - 1] == '/') --end;       // separators before it
  // Drop "." components left at the end ("a/./b" has the parent "a").
  while (end >= 2 && path.substr(end - 2, 2) == "/.") {
    end -= 2;
    while (end > 1 && path[end - 1] == '/') --end;
  }
  return path.substr(0, end);
}

}  // namespace tulo::cli
