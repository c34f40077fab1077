#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "cli/cli.h"

namespace tulo::cli {

namespace {

// Which directory a cache file would land in, as the file system sees it.
struct DirIdentity {
  enum class Kind : uint8_t { Exists, Parent, Unknown };
  Kind kind = Kind::Unknown;
  dev_t dev = 0;
  ino_t ino = 0;

  bool operator==(const DirIdentity& other) const {
    return kind == other.kind && (kind == Kind::Unknown || (dev == other.dev && ino == other.ino));
  }
  bool operator<(const DirIdentity& other) const {
    if (kind != other.kind) return kind < other.kind;
    if (kind == Kind::Unknown) return false;
    return dev != other.dev ? dev < other.dev : ino < other.ino;
  }
};

DirIdentity identify(const std::string& cache_dir) {
  struct stat st;
  if (::stat(cache_dir.c_str(), &st) == 0) return {DirIdentity::Kind::Exists, st.st_dev, st.st_ino};
  std::string parent(parent_path(cache_dir));
  if (parent.empty()) parent = ".";
  if (::stat(parent.c_str(), &st) == 0) return {DirIdentity::Kind::Parent, st.st_dev, st.st_ino};
  return {};
}

struct BatchKey {
  std::optional<DirIdentity> dir;
  std::optional<std::string> name;

  bool operator<(const BatchKey& other) const {
    if (dir.has_value() != other.dir.has_value()) return !dir.has_value();
    if (dir && !(*dir == *other.dir)) return *dir < *other.dir;
    return name < other.name;
  }
};

struct Examined {
  bool own_batch = true;
  DirIdentity dir;
  std::string folded_name;
};

}  // namespace

std::vector<FileBatch> form_batches(const std::vector<std::string>& files, PythonVersion version) {
  std::vector<Examined> examined(files.size());
  std::map<std::string, DirIdentity> identities;  // one query per distinct cache directory
  std::vector<DirIdentity> non_ascii_dirs;
  bool any_unknown = false;

  for (size_t i = 0; i < files.size(); ++i) {
    Result<std::string, std::string> cache = cache_path(files[i], version);
    if (!cache) continue;
    std::string_view cache_text = cache.value();
    std::optional<std::string_view> name = file_name(cache_text);
    if (!name) continue;
    std::string dir(parent_path(cache_text));
    auto found = identities.find(dir);
    if (found == identities.end()) found = identities.emplace(dir, identify(dir)).first;
    Examined& e = examined[i];
    e.own_batch = false;
    e.dir = found->second;
    e.folded_name.assign(*name);
    bool non_ascii = false;
    for (char& c : e.folded_name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (static_cast<unsigned char>(c) >= 0x80) non_ascii = true;
    }
    if (non_ascii && std::find(non_ascii_dirs.begin(), non_ascii_dirs.end(), e.dir) == non_ascii_dirs.end()) {
      non_ascii_dirs.push_back(e.dir);
    }
    if (e.dir.kind == DirIdentity::Kind::Unknown) any_unknown = true;
  }

  std::vector<FileBatch> batches;
  std::map<BatchKey, size_t> batch_of_key;
  for (size_t i = 0; i < files.size(); ++i) {
    const Examined& e = examined[i];
    if (e.own_batch) {
      batches.push_back(FileBatch{{i}});
      continue;
    }
    BatchKey key;
    if (any_unknown) {
      // Without every directory's identity, only the names can tell files apart.
      if (non_ascii_dirs.empty()) key.name = e.folded_name;
    } else {
      key.dir = e.dir;
      bool dir_non_ascii = std::find(non_ascii_dirs.begin(), non_ascii_dirs.end(), e.dir) != non_ascii_dirs.end();
      if (!dir_non_ascii) key.name = e.folded_name;
    }
    auto [it, inserted] = batch_of_key.emplace(std::move(key), batches.size());
    if (inserted) batches.push_back(FileBatch{});
    batches[it->second].files.push_back(i);
  }
  return batches;
}

std::vector<FileBatch> order_batches(std::vector<FileBatch> batches, const std::vector<std::string>& files,
                                     size_t thread_count) {
  if (batches.size() <= thread_count || batches.size() < 2) return batches;
  struct Sized {
    uint64_t size;
    size_t first_file;
    size_t position;
  };
  std::vector<Sized> sized(batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    uint64_t total = 0;
    for (size_t index : batches[b].files) {
      struct stat st;
      if (::stat(files[index].c_str(), &st) != 0) continue;
      uint64_t size = static_cast<uint64_t>(st.st_size);
      total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
    }
    sized[b] = {total, batches[b].files.front(), b};
  }
  std::sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) {
    if (a.size != b.size) return a.size > b.size;
    if (a.first_file != b.first_file) return a.first_file < b.first_file;
    return a.position < b.position;
  });
  std::vector<FileBatch> ordered;
  ordered.reserve(batches.size());
  for (const Sized& s : sized) ordered.push_back(std::move(batches[s.position]));
  return ordered;
}

}  // namespace tulo::cli
