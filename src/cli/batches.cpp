#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "cli/cli.h"
#include "common/fx_hash.h"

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

// What decides a file's batch: the directory its cache file lands in (absent when every
// directory's identity is not known) and a hash of its case-folded name (absent when names
// cannot be compared byte for byte). Two names with the same hash share a batch: that only
// makes one worker write both, which is always safe. Kept small: a tree of 100,000 files holds
// one per file while the batches are formed.
struct BatchKey {
  bool has_dir = false;
  bool has_name = false;
  DirIdentity dir;
  uint64_t name_hash = 0;

  bool operator<(const BatchKey& other) const {
    if (has_dir != other.has_dir) return !has_dir;
    if (has_dir && !(dir == other.dir)) return dir < other.dir;
    if (has_name != other.has_name) return !has_name;
    return has_name && name_hash < other.name_hash;
  }
  bool operator==(const BatchKey& other) const { return !(*this < other) && !(other < *this); }
};

struct Examined {
  bool own_batch = true;
  bool non_ascii = false;
  size_t dir = 0;  // in the run's list of distinct cache directories
  uint64_t name_hash = 0;
  std::string cache_dir;  // until the directories are numbered
};

// The size that a file adds to its batch: 0 when the query fails.
uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

void for_each_in_turn(size_t count, const std::function<void(size_t)>& body) {
  for (size_t i = 0; i < count; ++i) body(i);
}

std::vector<FileBatch> form_batches(const std::vector<std::string>& files, PythonVersion version,
                                    const ForEachIndex& for_each, std::vector<uint64_t>* file_sizes) {
  // Every file on its own first (spread over `for_each`): its cache directory, the hash of its
  // folded cache name and, when asked for, its size.
  std::vector<Examined> examined(files.size());
  if (file_sizes != nullptr) file_sizes->assign(files.size(), 0);
  for_each(files.size(), [&](size_t i) {
    if (file_sizes != nullptr) (*file_sizes)[i] = file_size(files[i]);
    Result<std::string, std::string> cache = cache_path(files[i], version);
    if (!cache) return;
    std::string_view cache_text = cache.value();
    std::optional<std::string_view> name = file_name(cache_text);
    if (!name) return;
    Examined& e = examined[i];
    e.own_batch = false;
    e.cache_dir.assign(parent_path(cache_text));
    std::string folded(*name);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (static_cast<unsigned char>(c) >= 0x80) e.non_ascii = true;
    }
    e.name_hash = fx_hash_str(folded);
  });

  // One query per distinct cache directory. Files of one directory mostly follow each other in
  // the list, so most files only compare their directory with the one before.
  std::map<std::string, size_t> dir_numbers;
  std::vector<const std::string*> dirs;
  const std::string* last_dir = nullptr;
  size_t last_number = 0;
  for (Examined& e : examined) {
    if (e.own_batch) continue;
    if (last_dir == nullptr || *last_dir != e.cache_dir) {
      auto [found, added] = dir_numbers.emplace(std::move(e.cache_dir), dirs.size());
      if (added) dirs.push_back(&found->first);
      last_dir = &found->first;
      last_number = found->second;
    }
    e.dir = last_number;
  }

  std::vector<DirIdentity> identities(dirs.size());
  for_each(dirs.size(), [&](size_t d) { identities[d] = identify(*dirs[d]); });
  std::vector<DirIdentity> non_ascii_dirs;
  bool any_unknown = false;
  for (const Examined& e : examined) {
    if (e.own_batch) continue;
    const DirIdentity& dir = identities[e.dir];
    if (e.non_ascii && std::find(non_ascii_dirs.begin(), non_ascii_dirs.end(), dir) == non_ascii_dirs.end()) {
      non_ascii_dirs.push_back(dir);
    }
    if (dir.kind == DirIdentity::Kind::Unknown) any_unknown = true;
  }

  // Files sorted by key, then position: each run of equal keys is one batch.
  std::vector<std::pair<BatchKey, size_t>> keyed;
  for (size_t i = 0; i < files.size(); ++i) {
    const Examined& e = examined[i];
    if (e.own_batch) continue;
    BatchKey key;
    if (any_unknown) {
      // Without every directory's identity, only the names can tell files apart.
      key.has_name = non_ascii_dirs.empty();
    } else {
      key.has_dir = true;
      key.dir = identities[e.dir];
      key.has_name = std::find(non_ascii_dirs.begin(), non_ascii_dirs.end(), key.dir) == non_ascii_dirs.end();
    }
    if (key.has_name) key.name_hash = e.name_hash;
    keyed.emplace_back(key, i);
  }
  std::vector<Examined>().swap(examined);
  std::sort(keyed.begin(), keyed.end());
  constexpr size_t kNoGroup = std::numeric_limits<size_t>::max();
  std::vector<size_t> group_start(files.size(), kNoGroup);  // at a batch's first file: its run in `keyed`
  for (size_t run = 0; run < keyed.size();) {
    size_t end = run + 1;
    while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
    group_start[keyed[run].second] = run;
    run = end;
  }

  // Batches in the order of their first files.
  std::vector<FileBatch> batches;
  std::vector<bool> grouped(files.size(), false);
  for (const auto& [key, index] : keyed) grouped[index] = true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!grouped[i]) {
      batches.push_back(FileBatch{{i}});
    } else if (group_start[i] != kNoGroup) {
      FileBatch batch;
      for (size_t run = group_start[i]; run < keyed.size() && keyed[run].first == keyed[group_start[i]].first; ++run) {
        batch.files.push_back(keyed[run].second);
      }
      batches.push_back(std::move(batch));
    }
  }
  return batches;
}

std::vector<FileBatch> order_batches(std::vector<FileBatch> batches, const std::vector<std::string>& files,
                                     size_t thread_count, const ForEachIndex& for_each,
                                     const std::vector<uint64_t>* known_sizes) {
  if (batches.size() <= thread_count || batches.size() < 2) return batches;
  // The size of every file of a batch; a file whose query fails adds nothing.
  std::vector<uint64_t> queried;
  if (known_sizes == nullptr) {
    std::vector<bool> in_batch(files.size(), false);
    for (const FileBatch& batch : batches) {
      for (size_t index : batch.files) in_batch[index] = true;
    }
    queried.assign(files.size(), 0);
    for_each(files.size(), [&](size_t index) {
      if (in_batch[index]) queried[index] = file_size(files[index]);
    });
  }
  const std::vector<uint64_t>& file_sizes = known_sizes != nullptr ? *known_sizes : queried;
  struct Sized {
    uint64_t size;
    size_t first_file;
    size_t position;
  };
  std::vector<Sized> sized(batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    uint64_t total = 0;
    for (size_t index : batches[b].files) {
      uint64_t size = file_sizes[index];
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
